// The values a template reads: a small borrowed view over the handler's own
// typed data, or over a JSON tree (pages not yet moved to typed records).
//
//   struct Row {
//     int64_t ID = 0;
//     std::string Name;
//     std::optional<int64_t> Price;       // empty: no value, prints as ""
//     std::vector<Tag> Tags;              // Tag declares its own fields
//     bool Editable() const;              // a computed field
//   };
//   TPL_FIELDS(Row, ID, Name, Price, Tags, Editable)   // beside the struct
//
//   set.execute("rows.html", tpl::view(rows), out);    // std::vector<Row>: a list
//
// A record reads like the JSON object its to_json would make: fields by
// name, ranged over and printed in name order, `len` counts its fields, an
// empty optional or null pointer is no value. Lists view std::vector,
// std::array and std::span; maps view std::map and std::set (a set of flags:
// each key maps to true) with text keys, and tpl::FlatMap. Nothing is copied:
// the data must outlive the rendering. Values made during the rendering (a
// function's result, a computed field that returns by value) own their data.
#pragma once

#include <nlohmann/json.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/result.h"

namespace tpl {

class Val;
class Fields;

// How one container type is read; one static table per type.
struct ListOps {
  size_t (*size)(const void* list);
  Val (*at)(const void* list, size_t i);
  bool once = false;  // the list is a Source: read once, in order, never at random
};

// Called for each entry of a map in key order; false stops.
using EachFn = bool (*)(void* ctx, std::string_view key, const Val& value);

struct MapOps {
  size_t (*size)(const void* map);
  bool (*find)(const void* map, std::string_view key, Val& out);
  bool (*each)(const void* map, EachFn fn, void* ctx);  // false when stopped
};

class Val {
 public:
  enum class Kind : uint8_t { None, Bool, Int, Uint, Float, Text, List, Map, Record };

  Val() = default;
  Val(const Val&) = default;
  Val(Val&&) noexcept = default;
  ~Val() = default;
  // A value is assigned on every step of a rendering, and mostly owns
  // nothing: the owner is only touched when there is one.
  [[gnu::always_inline]] Val& operator=(const Val& o) {
    copyData(o);
    if (hold_ || o.hold_) [[unlikely]] hold_ = o.hold_;
    return *this;
  }
  [[gnu::always_inline]] Val& operator=(Val&& o) noexcept {
    copyData(o);
    if (hold_ || o.hold_) [[unlikely]] hold_ = std::move(o.hold_);
    return *this;
  }

  static Val boolean(bool b) {
    Val v(Kind::Bool);
    v.b_ = b;
    return v;
  }
  static Val integer(int64_t i) {
    Val v(Kind::Int);
    v.i_ = i;
    return v;
  }
  static Val uinteger(uint64_t u) {
    Val v(Kind::Uint);
    v.u_ = u;
    return v;
  }
  static Val number(double d) {
    Val v(Kind::Float);
    v.d_ = d;
    return v;
  }
  // Borrowed: the text must outlive the value.
  static Val text(std::string_view s) {
    Val v(Kind::Text);
    v.s_ = s.data();
    v.n_ = s.size();
    return v;
  }
  static Val list(const void* obj, const ListOps& ops) {
    Val v(Kind::List);
    v.obj_ = obj;
    v.list_ = &ops;
    return v;
  }
  static Val map(const void* obj, const MapOps& ops) {
    Val v(Kind::Map);
    v.obj_ = obj;
    v.map_ = &ops;
    return v;
  }
  static Val record(const void* obj, const Fields& fields) {
    Val v(Kind::Record);
    v.obj_ = obj;
    v.fields_ = &fields;
    return v;
  }
  // A JSON tree as values: null is no value, objects are maps, arrays lists.
  static Val of(const nlohmann::json& j);
  // Made by the program itself (the barcode SVG): written unescaped in HTML text.
  static Val trustedHTML(std::string html);

  Kind kind() const { return kind_; }
  bool none() const { return kind_ == Kind::None; }
  bool html() const { return html_; }
  bool isNumber() const { return kind_ == Kind::Int || kind_ == Kind::Uint || kind_ == Kind::Float; }
  bool isInteger() const { return kind_ == Kind::Int || kind_ == Kind::Uint; }
  // A map or a record: what a JSON object is.
  bool isObject() const { return kind_ == Kind::Map || kind_ == Kind::Record; }

  bool asBool() const { return b_; }
  int64_t asInt() const { return i_; }
  uint64_t asUint() const { return u_; }
  // Any number as a double.
  double asDouble() const {
    return kind_ == Kind::Float ? d_ : kind_ == Kind::Uint ? static_cast<double>(u_) : static_cast<double>(i_);
  }
  std::string_view str() const { return {s_, n_}; }

  // Lists, maps and records.
  size_t size() const;
  // A list's element.
  Val at(size_t i) const;
  // A map's entry or a record's field; false when there is none.
  bool find(std::string_view key, Val& out) const;
  // The entries of a map or the fields of a record, in key order, while `f`
  // (key, value) returns true; false when stopped.
  template <class F>
  bool each(F&& f) const;

  const void* object() const { return obj_; }
  const Fields& fields() const { return *fields_; }
  const ListOps& listOps() const { return *list_; }
  const MapOps& mapOps() const { return *map_; }

  // Keeps `owner` alive as long as this value when this one owns nothing
  // itself: a part of a function's result is valid as long as the result.
  // A number or a boolean borrows nothing and needs no owner.
  Val& keptBy(const Val& owner) {
    if (!hold_ && owner.hold_ && kind_ >= Kind::Text) hold_ = owner.hold_;
    return *this;
  }
  Val& keep(std::shared_ptr<const void> owner) {
    hold_ = std::move(owner);
    return *this;
  }
  Val& markHTML(bool on = true) {
    html_ = on;
    return *this;
  }

 private:
  explicit Val(Kind k) : kind_(k) {}
  void copyData(const Val& o) {
    kind_ = o.kind_;
    html_ = o.html_;
    std::memcpy(static_cast<void*>(&obj_), &o.obj_, sizeof obj_);
    std::memcpy(static_cast<void*>(&n_), &o.n_, sizeof n_);
  }

  Kind kind_ = Kind::None;
  bool html_ = false;
  union {
    const void* obj_ = nullptr;
    bool b_;
    int64_t i_;
    uint64_t u_;
    double d_;
    const char* s_;
  };
  union {
    size_t n_ = 0;
    const ListOps* list_;
    const MapOps* map_;
    const Fields* fields_;
  };
  std::shared_ptr<const void> hold_;
};

// The JSON tree a value stands for (a record as the object of its fields).
nlohmann::json toJson(const Val& v);

// ---- Records -------------------------------------------------------------------

// One field of a record type: its own, or one of an embedded record's, read
// through `base` (which gives the inner object, or null for no value).
struct Field {
  std::string_view name;
  Val (*get)(const void* obj) = nullptr;
  const void* (*base)(const void* obj) = nullptr;
  const Field* inner = nullptr;
  const Fields* owner = nullptr;
};

// A field table entry as declared: a field, or an embedded record whose
// fields read as the outer record's own.
struct FieldDef {
  std::string_view name;
  Val (*get)(const void* obj) = nullptr;
  const void* (*base)(const void* obj) = nullptr;
  const Fields& (*embedded)() = nullptr;
};

// The field table of one record type, built once. An earlier entry hides a
// later one of the same name (a record's own field hides an embedded one).
class Fields {
 public:
  Fields(std::initializer_list<FieldDef> defs);
  Fields(const Fields&) = delete;
  Fields& operator=(const Fields&) = delete;

  const Field* find(std::string_view name) const;
  size_t size() const { return fields_.size(); }
  // In name order, as a JSON object iterates.
  const Field& byName(size_t i) const { return fields_[order_[i]]; }

  [[gnu::always_inline]] static Val read(const Field& f, const void* obj) {
    const Field* at = &f;
    while (at->base) {
      obj = at->base(obj);
      if (!obj) return Val();
      at = at->inner;
    }
    return at->get(obj);
  }

 private:
  std::vector<Field> fields_;    // in declaration order; never grows after construction
  std::vector<uint32_t> order_;  // indices in name order
};

// A record type's table, declared with TPL_FIELDS (or by hand, as
// `const tpl::Fields& tplFields(const T*)` beside T, found by argument-dependent lookup).
template <class T>
concept Record = requires(const T* p) {
  { tplFields(p) } -> std::same_as<const Fields&>;
};

template <Record T>
const Fields& fieldsOf() {
  return tplFields(static_cast<const T*>(nullptr));
}

// A sorted list of (key, value) pairs read as a map.
template <class T>
struct FlatMap {
  std::vector<std::pair<std::string, T>> items;  // sorted by key, keys unique
};

// Text made by the program that is written unescaped in HTML text.
struct HTML {
  std::string text;
};

// ---- Sources ---------------------------------------------------------------------

// A list read once, front to back, while the page renders: a report's rows
// pulled from their statement a batch at a time, so that they never stand
// whole in memory. A page ranges over it once; `len` of it is known when it
// has been read to its end; it is never indexed; as a condition it is true
// when an element is left (read ahead). A source changes as it is read, so
// the page that holds one is never const.
class Source {
 public:
  Source() = default;
  Source(Source&&) noexcept = default;
  Source& operator=(Source&&) noexcept = default;
  virtual ~Source() = default;

  // The next element into `out`; false at the end. A failure stops the
  // rendering, with the source's message as the cause.
  Result<bool> pull(Val& out);
  // Whether an element is left; a failure to read ahead is kept for pull.
  bool any();
  bool started() const { return started_; }
  bool done() const { return done_; }
  size_t count() const { return count_; }  // elements handed out

  static const ListOps ops;

 protected:
  // The source's own next element; false at its end.
  virtual Result<bool> fetch(Val& out) = 0;

 private:
  std::optional<Val> ahead_;  // read by any() and not yet handed out
  std::optional<Error> failed_;
  size_t count_ = 0;
  bool started_ = false;
  bool done_ = false;
};

namespace detail {

template <class T> struct MemberOf;
template <class C, class T>
struct MemberOf<T C::*> {
  using Class = C;
  using Type = T;
};

template <class T> struct IsOptional : std::false_type {};
template <class T> struct IsOptional<std::optional<T>> : std::true_type {};
template <class T> struct IsVector : std::false_type {};
template <class T, class A> struct IsVector<std::vector<T, A>> : std::true_type {};
template <class T> struct IsVector<std::span<T>> : std::true_type {};
template <class T, size_t N> struct IsVector<std::array<T, N>> : std::true_type {};
template <class T> struct IsMap : std::false_type {};
template <class K, class T, class C, class A> struct IsMap<std::map<K, T, C, A>> : std::true_type {};
template <class T> struct IsSet : std::false_type {};
template <class K, class C, class A> struct IsSet<std::set<K, C, A>> : std::true_type {};
template <class T> struct IsFlatMap : std::false_type {};
template <class T> struct IsFlatMap<FlatMap<T>> : std::true_type {};
template <class T> struct IsSmartPtr : std::false_type {};
template <class T, class D> struct IsSmartPtr<std::unique_ptr<T, D>> : std::true_type {};
template <class T> struct IsSmartPtr<std::shared_ptr<T>> : std::true_type {};

// Values a view copies in, which are safe to take from a temporary.
template <class T>
inline constexpr bool kScalar = std::is_arithmetic_v<T> || std::is_same_v<T, std::string_view> ||
                                std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
                                std::is_same_v<T, Val>;

}  // namespace detail

template <class T>
Val view(const T& x);

// A value owning `x` (moved into shared storage); numbers and booleans as they are.
template <class T>
Val own(T&& x);

// A value never copied from a temporary that it would outlive.
template <class T>
  requires(!detail::kScalar<std::remove_cvref_t<T>> && !std::is_lvalue_reference_v<T>)
Val view(T&& x) = delete;

namespace detail {

template <class L>
struct ListOf {
  static size_t size(const void* l) { return static_cast<const L*>(l)->size(); }
  static Val at(const void* l, size_t i) { return view((*static_cast<const L*>(l))[i]); }
  static constexpr ListOps ops{&size, &at};
};

template <class M>
decltype(auto) findKey(const M& m, std::string_view key) {
  if constexpr (requires { typename M::key_compare::is_transparent; }) return m.find(key);
  else return m.find(typename M::key_type(key));
}

template <class M>
struct MapOf {
  static const M& of(const void* m) { return *static_cast<const M*>(m); }
  static size_t size(const void* m) { return of(m).size(); }
  static bool find(const void* m, std::string_view key, Val& out) {
    auto it = findKey(of(m), key);
    if (it == of(m).end()) return false;
    out = view(it->second);
    return true;
  }
  static bool each(const void* m, EachFn fn, void* ctx) {
    for (const auto& [k, v] : of(m))
      if (!fn(ctx, k, view(v))) return false;
    return true;
  }
  static constexpr MapOps ops{&size, &find, &each};
};

// A set of keys reads as a map of each key to true: {{if has .User.Perms "sale"}}.
template <class S>
struct SetOf {
  static const S& of(const void* s) { return *static_cast<const S*>(s); }
  static size_t size(const void* s) { return of(s).size(); }
  static bool find(const void* s, std::string_view key, Val& out) {
    if (findKey(of(s), key) == of(s).end()) return false;
    out = Val::boolean(true);
    return true;
  }
  static bool each(const void* s, EachFn fn, void* ctx) {
    for (const auto& k : of(s))
      if (!fn(ctx, k, Val::boolean(true))) return false;
    return true;
  }
  static constexpr MapOps ops{&size, &find, &each};
};

template <class F>
struct FlatMapOf {
  static const F& of(const void* m) { return *static_cast<const F*>(m); }
  static size_t size(const void* m) { return of(m).items.size(); }
  static bool find(const void* m, std::string_view key, Val& out) {
    const auto& items = of(m).items;
    size_t lo = 0, hi = items.size();
    while (lo < hi) {
      size_t mid = (lo + hi) / 2;
      if (std::string_view(items[mid].first) < key) lo = mid + 1;
      else hi = mid;
    }
    if (lo == items.size() || items[lo].first != key) return false;
    out = view(items[lo].second);
    return true;
  }
  static bool each(const void* m, EachFn fn, void* ctx) {
    for (const auto& [k, v] : of(m).items)
      if (!fn(ctx, k, view(v))) return false;
    return true;
  }
  static constexpr MapOps ops{&size, &find, &each};
};

template <auto M>
Val readMember(const void* obj) {
  using C = typename MemberOf<decltype(M)>::Class;
  const C& o = *static_cast<const C*>(obj);
  if constexpr (std::is_member_function_pointer_v<decltype(M)>) {
    using R = decltype((o.*M)());
    if constexpr (std::is_lvalue_reference_v<R>) return view((o.*M)());
    else return own((o.*M)());
  } else {
    return view(o.*M);
  }
}

template <auto M>
const void* memberBase(const void* obj) {
  using C = typename MemberOf<decltype(M)>::Class;
  using T = typename MemberOf<decltype(M)>::Type;
  const C& o = *static_cast<const C*>(obj);
  if constexpr (std::is_pointer_v<T>) return o.*M;
  else if constexpr (IsSmartPtr<T>::value) return (o.*M).get();
  else return &(o.*M);
}

template <class T>
using Pointee = std::remove_cvref_t<std::conditional_t<
    std::is_pointer_v<T>, std::remove_pointer_t<T>,
    std::conditional_t<IsSmartPtr<T>::value, typename std::pointer_traits<T>::element_type, T>>>;

}  // namespace detail

template <class T>
Val view(const T& x) {
  using detail::IsMap, detail::IsSet, detail::IsVector, detail::IsOptional;
  if constexpr (std::is_same_v<T, Val>) {
    return x;
  } else if constexpr (std::is_same_v<T, bool>) {
    return Val::boolean(x);
  } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
    return Val::integer(x);
  } else if constexpr (std::is_integral_v<T>) {
    return Val::uinteger(x);
  } else if constexpr (std::is_floating_point_v<T>) {
    return Val::number(static_cast<double>(x));
  } else if constexpr (std::is_same_v<T, nlohmann::json>) {
    return Val::of(x);  // before texts: a JSON value converts to anything
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    return Val::text(std::string_view(x));
  } else if constexpr (std::is_same_v<T, HTML>) {
    return Val::text(x.text).markHTML();
  } else if constexpr (IsOptional<T>::value) {
    return x ? view(*x) : Val();
  } else if constexpr (std::is_pointer_v<T> || detail::IsSmartPtr<T>::value) {
    return x ? view(*x) : Val();
  } else if constexpr (std::is_base_of_v<Source, T>) {
    return Val::list(static_cast<const Source*>(&x), Source::ops);
  } else if constexpr (Record<T>) {
    return Val::record(&x, fieldsOf<T>());
  } else if constexpr (IsVector<T>::value) {
    return Val::list(&x, detail::ListOf<T>::ops);
  } else if constexpr (IsSet<T>::value) {
    static_assert(std::is_convertible_v<const typename T::key_type&, std::string_view>,
                  "a set in a page holds text keys");
    return Val::map(&x, detail::SetOf<T>::ops);
  } else if constexpr (IsMap<T>::value) {
    static_assert(std::is_convertible_v<const typename T::key_type&, std::string_view>,
                  "a map in a page has text keys");
    return Val::map(&x, detail::MapOf<T>::ops);
  } else if constexpr (detail::IsFlatMap<T>::value) {
    return Val::map(&x, detail::FlatMapOf<T>::ops);
  } else {
    static_assert(sizeof(T) == 0, "no template value for this type: declare its TPL_FIELDS");
  }
}

template <class T>
Val own(T&& x) {
  using U = std::remove_cvref_t<T>;
  if constexpr (detail::kScalar<U> && !std::is_same_v<U, std::string_view> &&
                !std::is_pointer_v<U>) {
    return view(x);
  } else if constexpr (detail::IsOptional<U>::value) {
    return x ? own(*std::forward<T>(x)) : Val();
  } else {
    using Stored = std::conditional_t<std::is_same_v<U, std::string_view> || std::is_pointer_v<U>,
                                      std::string, U>;
    auto p = std::make_shared<const Stored>(std::forward<T>(x));
    Val v = view(*p);
    v.keep(std::move(p));
    return v;
  }
}

// Field table entries: a data member or a const method without arguments
// (a computed field), and an embedded record (a member object or pointer).
template <auto M>
constexpr FieldDef field(std::string_view name) {
  return {name, &detail::readMember<M>, nullptr, nullptr};
}

template <auto M>
FieldDef embed() {
  using T = typename detail::MemberOf<decltype(M)>::Type;
  return {{}, nullptr, &detail::memberBase<M>, &fieldsOf<detail::Pointee<T>>};
}

// ---- Layers ---------------------------------------------------------------------

namespace detail {
template <size_t I>
const void* layerBase(const void* obj) {
  return static_cast<const void* const*>(obj)[I];
}
template <class... T, size_t... I>
const Fields& layeredFields(std::index_sequence<I...>) {
  static const Fields f{FieldDef{{}, nullptr, &layerBase<I>, &fieldsOf<T>}...};
  return f;
}
}  // namespace detail

// Records stacked into one: a field is looked up in the first, then in the
// next (the page's record over the frame's). The records must outlive it.
template <Record... T>
class Layers {
 public:
  explicit Layers(const T&... layers) : objs_{static_cast<const void*>(&layers)...} {}
  Layers(const Layers&) = delete;
  Layers& operator=(const Layers&) = delete;

  Val val() const {
    return Val::record(objs_.data(), detail::layeredFields<T...>(std::index_sequence_for<T...>{}));
  }

 private:
  std::array<const void*, sizeof...(T)> objs_;
};

// ---- Inline parts of Val -----------------------------------------------------------

template <class F>
bool Val::each(F&& f) const {
  // Entries of an owned map or record keep it alive.
  auto visit = [&](std::string_view key, const Val& v) -> bool {
    if (!hold_) return f(key, v);
    Val kept = v;
    kept.keptBy(*this);
    return f(key, kept);
  };
  if (kind_ == Kind::Map) {
    return map_->each(
        obj_,
        [](void* ctx, std::string_view key, const Val& v) -> bool {
          return (*static_cast<decltype(visit)*>(ctx))(key, v);
        },
        &visit);
  }
  if (kind_ == Kind::Record) {
    for (size_t i = 0; i < fields_->size(); ++i) {
      const Field& fd = fields_->byName(i);
      if (!visit(fd.name, Fields::read(fd, obj_))) return false;
    }
  }
  return true;
}

}  // namespace tpl

// The field table of record T from the names of its members and methods,
// written beside the struct (in its namespace):
//   TPL_FIELDS(Doc, ID, Number, Type, Editable)
// A page name that differs from the member's, or an embedded record, takes
// the written-out form:
//   inline const tpl::Fields& tplFields(const Frame*) {
//     static const tpl::Fields f{tpl::field<&Frame::user>("User"), tpl::embed<&Frame::base>()};
//     return f;
//   }
#define TPL_FIELDS(T, ...)                                                       \
  inline const ::tpl::Fields& tplFields(const T*) {                              \
    static const ::tpl::Fields fields{TPL_FOR_EACH_(TPL_FIELD_, T, __VA_ARGS__)}; \
    return fields;                                                               \
  }

#define TPL_FIELD_(T, name) ::tpl::field<&T::name>(#name)

// A comma-separated m(T, a) for each argument a (up to 256 of them).
#define TPL_PARENS_ ()
#define TPL_EXPAND_(...) TPL_EXPAND4_(TPL_EXPAND4_(TPL_EXPAND4_(TPL_EXPAND4_(__VA_ARGS__))))
#define TPL_EXPAND4_(...) TPL_EXPAND3_(TPL_EXPAND3_(TPL_EXPAND3_(TPL_EXPAND3_(__VA_ARGS__))))
#define TPL_EXPAND3_(...) TPL_EXPAND2_(TPL_EXPAND2_(TPL_EXPAND2_(TPL_EXPAND2_(__VA_ARGS__))))
#define TPL_EXPAND2_(...) TPL_EXPAND1_(TPL_EXPAND1_(TPL_EXPAND1_(TPL_EXPAND1_(__VA_ARGS__))))
#define TPL_EXPAND1_(...) __VA_ARGS__
#define TPL_FOR_EACH_(m, T, ...) __VA_OPT__(TPL_EXPAND_(TPL_FOR_EACH_STEP_(m, T, __VA_ARGS__)))
#define TPL_FOR_EACH_STEP_(m, T, a, ...) m(T, a) __VA_OPT__(, TPL_FOR_EACH_AGAIN_ TPL_PARENS_(m, T, __VA_ARGS__))
#define TPL_FOR_EACH_AGAIN_() TPL_FOR_EACH_STEP_
