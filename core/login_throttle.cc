#include "core/login_throttle.h"

#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>
#include <vector>

// The tables' parts; named, since the throttles' tables hold them.
namespace throttle_parts {

using Clock = LoginThrottle::Clock;
using Key = LoginThrottle::Key;

// A fixed-size key for any text: the first bytes of its SHA-256. The tag
// keeps the tables' keys apart.
Key keyOf(char tag, std::string_view a, std::string_view b = {}) {
  // Fetched once: OpenSSL looks an implicit EVP_sha256() up at every use.
  static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Key key{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  const char nul = '\0';
  bool ok = ctx && sha256 && EVP_DigestInit_ex(ctx, sha256, nullptr) == 1 && EVP_DigestUpdate(ctx, &tag, 1) == 1 &&
            EVP_DigestUpdate(ctx, a.data(), a.size()) == 1 && EVP_DigestUpdate(ctx, &nul, 1) == 1 &&
            EVP_DigestUpdate(ctx, b.data(), b.size()) == 1 && EVP_DigestFinal_ex(ctx, md, &len) == 1;
  EVP_MD_CTX_free(ctx);
  if (ok && len >= key.size()) {
    std::memcpy(key.data(), md, key.size());
  } else {
    // Without a digest the keys would all be one: the tables then throttle
    // everyone as one login, which errs on the safe side.
    ERR_clear_error();
  }
  return key;
}

struct KeyHash {
  size_t operator()(const Key& k) const {
    size_t h;
    std::memcpy(&h, k.data(), sizeof h);
    return h;
  }
};

// The allocator of the tables: counts what they hold.
template <class T>
struct Counted {
  using value_type = T;
  size_t* bytes;
  explicit Counted(size_t* b) : bytes(b) {}
  template <class U>
  Counted(const Counted<U>& other) : bytes(other.bytes) {}
  T* allocate(size_t n) {
    T* p = std::allocator<T>{}.allocate(n);
    *bytes += n * sizeof(T);
    return p;
  }
  void deallocate(T* p, size_t n) {
    *bytes -= n * sizeof(T);
    std::allocator<T>{}.deallocate(p, n);
  }
  template <class U>
  bool operator==(const Counted<U>& other) const {
    return bytes == other.bytes;
  }
};

struct Entry {
  std::array<Clock::time_point, kThrottleFailures> recent{};  // the last failures, oldest first
  int count = 0;                                             // of them in use
  std::chrono::milliseconds delay{0};  // of a pair or device: the wait after its last failure
  Clock::time_point last{};            // the last failure
  Clock::time_point checked{};         // of a login: the last check begun
  Clock::time_point touched{};         // the last attempt or failure
  int inFlight = 0;                    // attempts begun and not yet ended
  int refused = 0;                     // refusals since the last check

  void push(Clock::time_point at) {
    if (count == kThrottleFailures) {
      std::move(recent.begin() + 1, recent.end(), recent.begin());
      --count;
    }
    recent[static_cast<size_t>(count++)] = at;
  }
  // Failures of the window, and checks under way as the failures they may become.
  int pending(Clock::time_point now) const {
    int n = inFlight;
    for (int i = 0; i < count; ++i) n += now - recent[static_cast<size_t>(i)] <= kThrottleWindow ? 1 : 0;
    return n;
  }
  bool quiet(Clock::time_point now) const { return inFlight == 0 && now - touched > kThrottleWindow; }
};

using Map = std::unordered_map<Key, Entry, KeyHash, std::equal_to<Key>, Counted<std::pair<const Key, Entry>>>;

// Tables past this size are swept at once, the others every kSweepEvery.
constexpr size_t kSweepSize = 4096;
constexpr std::chrono::seconds kSweepEvery{10};

// A quiet window after the last failure forgets it.
void forgetQuiet(Entry& e, Clock::time_point now) {
  if (e.inFlight == 0 && e.count > 0 && now - e.last > kThrottleWindow) {
    const Clock::time_point touched = e.touched;
    e = Entry{};
    e.touched = touched;
  }
}

// Room for one more entry in a full table: its quiet entries go, then, if
// that is not enough, the quarter touched longest ago. An entry with an
// attempt under way stays (there are no more of those than connections).
void makeRoom(Map& m, Clock::time_point now) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.quiet(now); });
  if (m.size() < kThrottleEntries) return;
  std::vector<std::pair<Clock::time_point, Key>> idle;
  idle.reserve(m.size());
  for (const auto& [k, e] : m) {
    if (e.inFlight == 0) idle.emplace_back(e.touched, k);
  }
  const size_t keep = kThrottleEntries - kThrottleEntries / 4;
  if (m.size() <= keep) return;
  const size_t drop = std::min(idle.size(), m.size() - keep);
  std::nth_element(idle.begin(), idle.begin() + static_cast<std::ptrdiff_t>(drop), idle.end());
  for (size_t i = 0; i < drop; ++i) m.erase(idle[i].second);
}

Entry& entryIn(Map& m, const Key& key, Clock::time_point now) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  if (m.size() >= kThrottleEntries) makeRoom(m, now);
  return m[key];
}

std::chrono::milliseconds waitOf(const Entry& judged, const Entry* login, Clock::time_point now) {
  using std::chrono::milliseconds;
  auto until = [&](Clock::time_point end) { return std::chrono::ceil<milliseconds>(end - now); };
  const bool slowed = judged.delay.count() > 0 || judged.pending(now) >= kThrottleFailures;
  if (judged.delay.count() > 0 && now < judged.last + judged.delay) return until(judged.last + judged.delay);
  if (slowed && judged.inFlight > 0) return kThrottleFirstDelay;
  if (!login || login->pending(now) < kThrottleFailures) return {};
  if (login->inFlight > 0) return kThrottleSharedGap;
  if (now < login->checked + kThrottleSharedGap) return until(login->checked + kThrottleSharedGap);
  return {};
}

void recordFailure(Entry& judged, Entry* login, Clock::time_point now) {
  for (Entry* e : {&judged, login}) {
    if (!e) continue;
    if (e->count > 0 && now - e->last > kThrottleWindow) {
      e->count = 0;
      e->delay = {};
    }
    e->last = now;
    e->touched = now;
    e->push(now);
  }
  if (judged.delay.count() > 0) {
    judged.delay = std::min(judged.delay * 2, kThrottleMaxDelay);
  } else if (judged.count == kThrottleFailures && now - judged.recent.front() <= kThrottleWindow) {
    judged.delay = kThrottleFirstDelay;
  }
}

std::chrono::seconds wholeSeconds(std::chrono::milliseconds wait) {
  return std::max(std::chrono::ceil<std::chrono::seconds>(wait), std::chrono::seconds(1));
}

}  // namespace throttle_parts

struct LoginThrottle::Tables {
  using Map = throttle_parts::Map;
  using Hash = throttle_parts::KeyHash;
  using Alloc = throttle_parts::Counted<Map::value_type>;
  size_t bytes = 0;  // what the maps below hold
  Map pairs{0, Hash{}, std::equal_to<Key>{}, Alloc(&bytes)};    // address and login
  Map logins{0, Hash{}, std::equal_to<Key>{}, Alloc(&bytes)};   // login, over all addresses
  Map devices{0, Hash{}, std::equal_to<Key>{}, Alloc(&bytes)};  // device tokens
  Clock::time_point pruned{};
  size_t sweepAt = 0;  // a size that sweeps at once

  // Guessing with made-up logins must not grow the tables without end; a
  // sweep every few seconds keeps them to the entries of the last window. A
  // table still large after a sweep is swept at once again only when it has
  // doubled, so a flood of new logins costs no sweep per attempt.
  void prune(Clock::time_point now) {
    using namespace throttle_parts;
    const size_t size = pairs.size() + logins.size() + devices.size();
    if (now - pruned < kSweepEvery && size < std::max(kSweepSize, sweepAt)) return;
    pruned = now;
    for (Map* m : {&pairs, &logins, &devices}) std::erase_if(*m, [&](const auto& kv) { return kv.second.quiet(now); });
    sweepAt = 2 * (pairs.size() + logins.size() + devices.size());
  }
};

LoginThrottle::LoginThrottle() : t_(std::make_unique<Tables>()) {}
LoginThrottle::~LoginThrottle() = default;

LoginThrottle::Attempt::Attempt(Attempt&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)),
      device_(other.device_),
      judged_(other.judged_),
      login_(other.login_),
      wait_(other.wait_),
      first_(other.first_) {}

LoginThrottle::Attempt::~Attempt() { failed(Clock::now()); }

void LoginThrottle::Attempt::passed() {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->finish(*this, true, Clock::now());
  owner_ = nullptr;
}

void LoginThrottle::Attempt::failed(Clock::time_point now) {
  if (!owner_) return;
  std::lock_guard lock(owner_->mu_);
  owner_->finish(*this, false, now);
  owner_ = nullptr;
}

LoginThrottle::Attempt LoginThrottle::begin(std::string_view login, std::string_view address, Clock::time_point now) {
  using namespace throttle_parts;
  std::lock_guard lock(mu_);
  t_->prune(now);
  const Key pk = keyOf('p', address, login), lk = keyOf('l', login);
  // The login's entry first: making room among the pairs leaves it alone.
  Entry& shared = entryIn(t_->logins, lk, now);
  Entry& pair = entryIn(t_->pairs, pk, now);
  forgetQuiet(pair, now);
  forgetQuiet(shared, now);
  pair.touched = shared.touched = now;
  if (std::chrono::milliseconds wait = waitOf(pair, &shared, now); wait.count() > 0)
    return Attempt(nullptr, false, pk, lk, wholeSeconds(wait), pair.refused++ == 0);
  pair.refused = 0;
  ++pair.inFlight;
  ++shared.inFlight;
  shared.checked = now;
  return Attempt(this, false, pk, lk, std::chrono::seconds(0), false);
}

LoginThrottle::Attempt LoginThrottle::beginDevice(std::string_view device, Clock::time_point now) {
  using namespace throttle_parts;
  std::lock_guard lock(mu_);
  t_->prune(now);
  const Key dk = keyOf('d', device);
  Entry& own = entryIn(t_->devices, dk, now);
  forgetQuiet(own, now);
  own.touched = now;
  if (std::chrono::milliseconds wait = waitOf(own, nullptr, now); wait.count() > 0)
    return Attempt(nullptr, true, dk, {}, wholeSeconds(wait), own.refused++ == 0);
  own.refused = 0;
  ++own.inFlight;
  return Attempt(this, true, dk, {}, std::chrono::seconds(0), false);
}

void LoginThrottle::finish(const Attempt& a, bool passed, Clock::time_point now) {
  using namespace throttle_parts;
  Map& table = a.device_ ? t_->devices : t_->pairs;
  auto judged = table.find(a.judged_);
  if (judged == table.end()) return;  // cleared meanwhile
  Entry* shared = nullptr;
  if (!a.device_) {
    auto it = t_->logins.find(a.login_);
    if (it == t_->logins.end()) return;
    shared = &it->second;
  }
  Entry& e = judged->second;
  if (e.inFlight > 0) --e.inFlight;
  if (shared && shared->inFlight > 0) --shared->inFlight;
  if (!passed) return recordFailure(e, shared, now);
  // The owner got in: the failures are forgotten. A stranger guessing from
  // another address keeps the delay of that address; one guessing beside a
  // device keeps the login's shared bound.
  if (shared) shared->count = 0;
  if (e.inFlight == 0) {
    table.erase(judged);
  } else {
    e.count = 0;
    e.delay = {};
  }
}

std::chrono::milliseconds LoginThrottle::delay(std::string_view login, std::string_view address,
                                               Clock::time_point now) {
  using namespace throttle_parts;
  std::lock_guard lock(mu_);
  auto entryOf = [&](const Map& table, const Key& key) {
    auto it = table.find(key);
    Entry e = it == table.end() ? Entry{} : it->second;
    forgetQuiet(e, now);
    return e;
  };
  const Entry shared = entryOf(t_->logins, keyOf('l', login));
  return waitOf(entryOf(t_->pairs, keyOf('p', address, login)), &shared, now);
}

void LoginThrottle::failed(std::string_view login, std::string_view address, Clock::time_point now) {
  using namespace throttle_parts;
  std::lock_guard lock(mu_);
  t_->prune(now);
  Entry& shared = entryIn(t_->logins, keyOf('l', login), now);
  Entry& pair = entryIn(t_->pairs, keyOf('p', address, login), now);
  forgetQuiet(pair, now);
  forgetQuiet(shared, now);
  recordFailure(pair, &shared, now);
}

void LoginThrottle::clear() {
  std::lock_guard lock(mu_);
  t_->pairs.clear();
  t_->logins.clear();
  t_->devices.clear();
}

LoginThrottle::Footprint LoginThrottle::footprint() {
  std::lock_guard lock(mu_);
  return {t_->pairs.size() + t_->logins.size() + t_->devices.size(), t_->bytes};
}

std::string throttledTarget(std::string_view form, const LoginThrottle::Attempt& attempt) {
  return std::string(form) + "?wait=" + std::to_string(attempt.wait().count());
}

LoginThrottle& loginThrottle() {
  static LoginThrottle* throttle = new LoginThrottle;  // lives as long as the process
  return *throttle;
}

// ---- code requests ----

namespace throttle_parts {

// The last requests of a phone or an address, oldest first.
template <int N>
struct Sent {
  std::array<Clock::time_point, N> at{};
  int count = 0;

  int within(Clock::time_point now) const {
    int n = 0;
    for (int i = 0; i < count; ++i) n += now - at[static_cast<size_t>(i)] < kCodeWindow ? 1 : 0;
    return n;
  }
  bool quiet(Clock::time_point now) const { return count == 0 || now - at[static_cast<size_t>(count - 1)] >= kCodeWindow; }
  void push(Clock::time_point t) {
    if (count == N) {
      std::move(at.begin() + 1, at.end(), at.begin());
      --count;
    }
    at[static_cast<size_t>(count++)] = t;
  }
};

template <int N>
using SentMap = std::unordered_map<Key, Sent<N>, KeyHash, std::equal_to<Key>, Counted<std::pair<const Key, Sent<N>>>>;

// Room for one more: the quiet ones go, then the quarter asked longest ago.
template <class M>
void makeRoomFor(M& m, Clock::time_point now) {
  std::erase_if(m, [&](const auto& kv) { return kv.second.quiet(now); });
  const size_t keep = kThrottleEntries - kThrottleEntries / 4;
  if (m.size() <= keep) return;
  std::vector<std::pair<Clock::time_point, Key>> all;
  all.reserve(m.size());
  for (const auto& [k, e] : m) all.emplace_back(e.at[static_cast<size_t>(e.count - 1)], k);
  const size_t drop = m.size() - keep;
  std::nth_element(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(drop), all.end());
  for (size_t i = 0; i < drop; ++i) m.erase(all[i].second);
}

template <class M>
auto& sentIn(M& m, const Key& key, Clock::time_point now) {
  if (auto it = m.find(key); it != m.end()) return it->second;
  if (m.size() >= kThrottleEntries) makeRoomFor(m, now);
  return m[key];
}

}  // namespace throttle_parts

struct CodeThrottle::Tables {
  using Phones = throttle_parts::SentMap<kCodesPerPhone>;
  using Addresses = throttle_parts::SentMap<kCodesPerAddress>;
  using Hash = throttle_parts::KeyHash;
  size_t bytes = 0;
  Phones phones{0, Hash{}, std::equal_to<LoginThrottle::Key>{}, throttle_parts::Counted<Phones::value_type>(&bytes)};
  Addresses addresses{0, Hash{}, std::equal_to<LoginThrottle::Key>{},
                      throttle_parts::Counted<Addresses::value_type>(&bytes)};
};

CodeThrottle::CodeThrottle() : t_(std::make_unique<Tables>()) {}
CodeThrottle::~CodeThrottle() = default;

bool CodeThrottle::allow(std::string_view phone, bool staff, std::string_view address, Clock::time_point now) {
  using namespace throttle_parts;
  std::lock_guard lock(mu_);
  auto& from = sentIn(t_->addresses, keyOf('a', address), now);
  if (from.within(now) >= kCodesPerAddress) return false;
  if (!staff) {
    from.push(now);
    return true;
  }
  auto& to = sentIn(t_->phones, keyOf('n', phone), now);
  if (to.within(now) >= kCodesPerPhone ||
      (to.count > 0 && now - to.at[static_cast<size_t>(to.count - 1)] < kCodeGap))
    return false;
  from.push(now);
  to.push(now);
  return true;
}

void CodeThrottle::clear() {
  std::lock_guard lock(mu_);
  t_->phones.clear();
  t_->addresses.clear();
}

LoginThrottle::Footprint CodeThrottle::footprint() {
  std::lock_guard lock(mu_);
  return {t_->phones.size() + t_->addresses.size(), t_->bytes};
}

CodeThrottle& codeThrottle() {
  static CodeThrottle* throttle = new CodeThrottle;  // lives as long as the process
  return *throttle;
}

LoginThrottle& codeCheckThrottle() {
  static LoginThrottle* throttle = new LoginThrottle;  // lives as long as the process
  return *throttle;
}
