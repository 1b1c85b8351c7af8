// Template values: the JSON adapter, field tables and the way back to JSON.
#include <algorithm>

#include "core/tpl/value.h"

namespace tpl {

using json = nlohmann::json;

namespace {

// JSON-backed lists and maps keep a json node's address as their object; this turns it back so the
// tables read the tree in place.
const json& asJson(const void* p) { return *static_cast<const json*>(p); }

// Elements wrap child nodes by address, so nothing is copied. toJsonDepth compares against this
// table's address to spot a wrapped array.
const ListOps kJsonList{
    [](const void* l) { return asJson(l).size(); },
    [](const void* l, size_t i) { return Val::of(asJson(l)[i]); },
};

// With nlohmann's default std::map storage, each visits keys in sorted order; a false from fn
// stops it and is reported.
const MapOps kJsonObject{
    [](const void* m) { return asJson(m).size(); },
    [](const void* m, std::string_view key, Val& out) {
      const json& o = asJson(m);
      auto it = o.find(key);
      if (it == o.end()) return false;
      out = Val::of(*it);
      return true;
    },
    [](const void* m, EachFn fn, void* ctx) {
      for (const auto& [k, v] : asJson(m).items())
        if (!fn(ctx, k, Val::of(v))) return false;
      return true;
    },
};

// Containers nested deeper than this become null: data comes from the
// program, and the limit keeps a cycle of pointers off the end of the stack.
constexpr int kMaxDepth = 200;

// A list or map already wrapping a json node is copied back whole, unwalked. Anything else is
// rebuilt child by child with depth + 1, so a container met at depth 201 becomes null; records go
// through each, in name order.
json toJsonDepth(const Val& v, int depth) {
  switch (v.kind()) {
    case Val::Kind::None: return nullptr;
    case Val::Kind::Bool: return v.asBool();
    case Val::Kind::Int: return v.asInt();
    case Val::Kind::Uint: return v.asUint();
    case Val::Kind::Float: return v.asDouble();
    case Val::Kind::Text: return std::string(v.str());
    case Val::Kind::List: {
      if (&v.listOps() == &kJsonList) return asJson(v.object());
      if (depth > kMaxDepth) return nullptr;
      json a = json::array();
      for (size_t i = 0; i < v.size(); ++i) a.push_back(toJsonDepth(v.at(i), depth + 1));
      return a;
    }
    case Val::Kind::Map:
    case Val::Kind::Record: {
      // Kind is tested first because map_ shares a union with fields_, so on a record mapOps()
      // would read the field table.
      if (v.kind() == Val::Kind::Map && &v.mapOps() == &kJsonObject) return asJson(v.object());
      if (depth > kMaxDepth) return nullptr;
      json o = json::object();
      v.each([&](std::string_view k, const Val& e) {
        o[std::string(k)] = toJsonDepth(e, depth + 1);
        return true;
      });
      return o;
    }
  }
  return nullptr;
}

}  // namespace

// Strings are borrowed from the node; arrays and objects by address. Null and all other json types
// become no value.
Val Val::of(const json& j) {
  switch (j.type()) {
    case json::value_t::boolean: return boolean(j.get<bool>());
    case json::value_t::number_integer: return integer(j.get<int64_t>());
    case json::value_t::number_unsigned: return uinteger(j.get<uint64_t>());
    case json::value_t::number_float: return number(j.get<double>());
    case json::value_t::string: return text(j.get_ref<const std::string&>());
    case json::value_t::array: return list(&j, kJsonList);
    case json::value_t::object: return map(&j, kJsonObject);
    default: return Val();
  }
}

// A source's elements are handed out one at a time and never at random:
// as a list it holds those handed out so far, none of them readable again.
const ListOps Source::ops{
    [](const void* s) { return static_cast<const Source*>(s)->count(); },
    [](const void*, size_t) { return Val(); },
    true,
};

// An element read ahead by any() comes first, then a kept failure, then the end. A stored failure
// makes every later pull return the same error without fetching. count_ grows only on elements
// handed out, so once done_ it is the length.
Result<bool> Source::pull(Val& out) {
  started_ = true;
  if (ahead_) {
    out = std::move(*ahead_);
    ahead_.reset();
    ++count_;
    return true;
  }
  if (failed_) return *failed_;
  if (done_) return false;
  Result<bool> more = fetch(out);
  if (!more) {
    failed_ = more.err();
    return more;
  }
  if (!*more) {
    done_ = true;
    return false;
  }
  ++count_;
  return true;
}

// Reads ahead without touching started_ or count_. A fetch failure answers false here and stays in
// failed_ for the next pull.
bool Source::any() {
  if (ahead_) return true;
  if (failed_ || done_) return false;
  Val next;
  Result<bool> more = fetch(next);
  if (!more) {
    failed_ = more.err();
    return false;
  }
  if (!*more) {
    done_ = true;
    return false;
  }
  ahead_ = std::move(next);
  return true;
}

Val Val::trustedHTML(std::string html) {
  Val v = own(std::move(html));
  v.html_ = true;
  return v;
}

size_t Val::size() const {
  switch (kind_) {
    case Kind::List: return list_->size(obj_);
    case Kind::Map: return map_->size(obj_);
    case Kind::Record: return fields_->size();
    default: return 0;
  }
}

// No kind check: the caller must hold a list. The element shares this value's owner.
Val Val::at(size_t i) const {
  Val v = list_->at(obj_, i);
  v.keptBy(*this);
  return v;
}

bool Val::find(std::string_view key, Val& out) const {
  if (kind_ == Kind::Map) {
    if (!map_->find(obj_, key, out)) return false;
  } else if (kind_ == Kind::Record) {
    const Field* f = fields_->find(key);
    if (!f) return false;
    out = Fields::read(*f, obj_);
  } else {
    return false;
  }
  out.keptBy(*this);
  return true;
}

json toJson(const Val& v) { return toJsonDepth(v, 0); }

// Declaration order is kept and a taken name is skipped, so the first definition wins. An embedded
// record adds one entry per inner field, with `inner` pointing into that table's vector, which
// never grows. order_ then sorts indices by name.
Fields::Fields(std::initializer_list<FieldDef> defs) {
  auto taken = [&](std::string_view name) {
    return std::any_of(fields_.begin(), fields_.end(), [&](const Field& f) { return f.name == name; });
  };
  for (const FieldDef& d : defs) {
    if (d.embedded) {
      const Fields& inner = d.embedded();
      for (const Field& f : inner.fields_)
        if (!taken(f.name)) fields_.push_back({f.name, nullptr, d.base, &f, this});
    } else if (!taken(d.name)) {
      fields_.push_back({d.name, d.get, nullptr, nullptr, this});
    }
  }
  order_.resize(fields_.size());
  for (uint32_t i = 0; i < order_.size(); ++i) order_[i] = i;
  std::sort(order_.begin(), order_.end(),
            [&](uint32_t a, uint32_t b) { return fields_[a].name < fields_[b].name; });
}

// lower_bound finds the first name not less than `name`; the result is null unless it is equal.
const Field* Fields::find(std::string_view name) const {
  auto it = std::lower_bound(order_.begin(), order_.end(), name,
                             [&](uint32_t i, std::string_view n) { return fields_[i].name < n; });
  if (it == order_.end() || fields_[*it].name != name) return nullptr;
  return &fields_[*it];
}

}  // namespace tpl
