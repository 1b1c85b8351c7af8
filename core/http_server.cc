// The listening server: the connection loop over the library's request
// parser, one thread per connection, the cap on open connections and the stop.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/errno_text.h"
#include "core/http.h"
#include "core/http_internal.h"
#include "core/log.h"

namespace {

// The cause a page is given for a body that arrived but is no form.
constexpr const char* kBrokenForm = "форма не разобрана: испорченный multipart/form-data";

using Clock = std::chrono::steady_clock;

// While every connection is busy, or connections cannot be accepted, a
// line a minute says how many new ones were closed.
constexpr std::chrono::seconds kCapLogEvery{60};
// A writer whose peer is under the minimum rate may be closed to make room
// once it has been measured for this share of the rate window.
constexpr int kRoomShare = 10;
// What a client may still send after an answer that ended its connection,
// read and dropped so that the answer is not lost to a reset: a body
// refused from its headers, or one the form could not be read from.
constexpr uint64_t kDrainAfterRefusal = 1 << 20;
constexpr int kDrainGapMs = 500;
// A body over its page's limit: the page's message is owed to a signed-in
// user whose browser sends the whole body before it reads the answer.
constexpr int kDrainTooLargeGapMs = 5000;

// Where a connection stands. One that runs a handler (or writes its
// answer) is never closed to stop, and to make room only when its peer
// holds its answer back; one whose body arrives is closed to make room
// only while that comes slower than the minimum rate.
enum class Phase { Waiting, Reading, Body, Handling };

// How fast a peer takes an answer it holds back: measured from the moment
// the socket would take no more, over windows of the rate window, until
// the peer has taken everything sent.
struct Pace {
  bool measuring = false;
  Clock::time_point since;  // when the window began
  Clock::time_point held;   // when the peer began to hold the answer back
  uint64_t takenAtStart = 0;
};

// The bytes the kernel holds for the peer, sent or not, that it has not
// acknowledged yet (0 when that cannot be read).
uint64_t queuedFor(int fd) {
  int queued = 0;
  if (::ioctl(fd, SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
  return static_cast<uint64_t>(queued);
}

// What the peer has taken of the bytes handed to the kernel for it.
uint64_t takenOf(uint64_t handed, uint64_t queued) { return handed - std::min(handed, queued); }
uint64_t takenBy(int fd, uint64_t handed) { return takenOf(handed, queuedFor(fd)); }

// A peer dropped for not taking its answer gets a reset when the socket
// closes: the kernel would otherwise go on feeding it what it holds.
void resetOnClose(int fd) {
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

struct Conn {
  int fd = -1;
  // The peer's address (an IPv6 peer's /64 network): what one peer holds
  // is counted by it.
  std::string peer;
  // Bytes handed to the kernel, and bytes received, written by the
  // connection's thread alone.
  std::atomic<uint64_t> handed{0};
  std::atomic<uint64_t> received{0};
  // Whether the handler's answer has begun to go out.
  std::atomic<bool> answering{false};
  // All guarded by Connections::mu_.
  Phase phase = Phase::Waiting;
  uint64_t receivedAtStart = 0;  // `received` when the phase began
  Clock::time_point since;  // when the phase began
  bool closing = false;     // shut down to make room or for the stop
  Pace pace;
  std::list<Conn*>::iterator at;
};

// The open connections, for the cap and for the stop.
class Connections {
 public:
  // Registers a new connection; false when no room could be made for it.
  // A peer that holds its share of the cap makes room among its own
  // connections alone; at the cap, a peer that holds fewer than another
  // takes a connection of the one that holds the most.
  bool add(Conn& c) {
    size_t refused = 0, cap = 0, share = 0;
    bool full = false;
    {
      std::lock_guard lock(mu_);
      if (stopping_) return false;
      auto it = held_.find(c.peer);
      const size_t mine = it == held_.end() ? 0 : it->second;
      full = open_.size() - closing_ >= cap_;
      const bool atShare = mine >= shareOfCap();
      if (!full && !atShare) {
        enlist(c);
        return true;
      }
      if (Conn* victim = atShare ? toMakeRoom(&c.peer, 0) : toMakeRoom(nullptr, mine)) {
        shut(*victim);
        enlist(c);
        return true;
      }
      size_t& count = full ? refused_ : refusedShare_;
      ++count;
      if (!dueToLog(full ? loggedAt_ : shareLoggedAt_)) return false;
      refused = std::exchange(count, 0);
      cap = cap_;
      share = shareOfCap();
    }
    if (full) {
      logLine("сервер: все", cap, "соединений заняты, новые закрываются; закрыто с прошлой записи:", refused);
    } else {
      logLine("сервер: адрес", c.peer, "держит", share, "соединений, его новые закрываются; закрыто с прошлой записи:",
              refused);
    }
    return false;
  }
  // A connection the listener could not accept (or took only to close it).
  void acceptFailed(int err) {
    size_t failed = 0;
    {
      std::lock_guard lock(mu_);
      ++unaccepted_;
      if (!dueToLog(acceptLoggedAt_)) return;
      failed = std::exchange(unaccepted_, 0);
    }
    logLine("сервер: соединение не принято:", errnoText(err) + "; не принято с прошлой записи:", failed);
  }
  void remove(Conn& c) {
    std::lock_guard lock(mu_);
    if (c.closing) {
      --closing_;
    } else {
      unlist(c);
    }
    open_.erase(c.at);
  }
  // Every socket accepted and not yet closed counts against the file
  // limit, those shut down to make room too: their threads close them a
  // moment later. The listener waits for those on their way out before it
  // accepts one more than the cap, so a burst of connections never runs
  // the program out of descriptors.
  void accepted() {
    std::lock_guard lock(mu_);
    ++sockets_;
  }
  void closed() {
    {
      std::lock_guard lock(mu_);
      --sockets_;
    }
    room_.notify_one();
  }
  void awaitRoom() {
    std::unique_lock lock(mu_);
    // With none on its way out (a cap lowered under open connections) the
    // next one comes in to be refused or to make room as ever.
    room_.wait(lock, [this] { return sockets_ <= cap_ || sockets_ == open_.size() - closing_ || stopping_; });
  }
  // False once the server stops: the connection is to end.
  bool enter(Conn& c, Phase p) {
    std::lock_guard lock(mu_);
    c.phase = p;
    c.since = Clock::now();
    c.receivedAtStart = c.received.load(std::memory_order_relaxed);
    return !stopping_ && !c.closing;
  }
  // Called by the connection's thread while its peer holds the answer
  // back, with what the peer has taken so far: begins the measure, or
  // judges a window that has passed. False: the peer took less than the
  // minimum rate over a whole window.
  bool keepsPace(Conn& c, Clock::time_point now, uint64_t taken) {
    std::lock_guard lock(mu_);
    Pace& p = c.pace;
    if (!p.measuring || now - p.since < window_) {
      if (!p.measuring) p = {.measuring = true, .since = now, .held = now, .takenAtStart = taken};
      return true;
    }
    if (taken - p.takenAtStart < owed(now - p.since)) return false;
    p.since = now;
    p.takenAtStart = taken;
    return true;
  }
  // The peer took everything: nothing is held back any more.
  void caughtUp(Conn& c) {
    std::lock_guard lock(mu_);
    c.pace.measuring = false;
  }
  void setWindow(Clock::duration w) {
    std::lock_guard lock(mu_);
    window_ = std::max<Clock::duration>(w, std::chrono::milliseconds(1));
  }
  Clock::duration window() const {
    std::lock_guard lock(mu_);
    return window_;
  }
  void setDeadline(Clock::duration d) {
    std::lock_guard lock(mu_);
    deadline_ = std::max<Clock::duration>(d, std::chrono::milliseconds(1));
  }
  Clock::duration deadline() const {
    std::lock_guard lock(mu_);
    return deadline_;
  }
  // Ends every connection that is not running a handler; new ones are refused.
  void stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (Conn* c : open_) {
        if (c->phase != Phase::Handling && !c->closing) shut(*c);
      }
    }
    room_.notify_all();
  }
  bool stopping() const {
    std::lock_guard lock(mu_);
    return stopping_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return open_.size() - closing_;
  }
  size_t busy() const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(std::ranges::count_if(
        open_, [](const Conn* c) { return c->phase == Phase::Handling && !c->closing; }));
  }
  void setCap(size_t n) {
    {
      std::lock_guard lock(mu_);
      cap_ = std::max<size_t>(n, 1);
    }
    room_.notify_all();
  }
  size_t cap() const {
    std::lock_guard lock(mu_);
    return cap_;
  }

 private:
  // Called with mu_ held.
  size_t shareOfCap() const {
    return std::min(std::max(cap_ / Server::kAddressShare, Server::kMinAddressShare), cap_);
  }
  // Called with mu_ held.
  void enlist(Conn& c) {
    c.phase = Phase::Waiting;
    c.since = Clock::now();
    c.at = open_.insert(open_.end(), &c);
    ++held_[c.peer];
  }
  void unlist(const Conn& c) {
    auto it = held_.find(c.peer);
    if (it != held_.end() && --it->second == 0) held_.erase(it);
  }
  // Called with mu_ held: how readily a connection is closed to make room,
  // lowest first; nullopt: not at all. Idle, then sending its head (a slow
  // sender holds a thread too), then a body arriving under the rate, then a
  // writer whose peer holds its answer back, then one still writing it:
  // any such one when the peer holds more connections than the newcomer
  // (`anyWriter`), else only a writer whose peer has been under the rate.
  // A handler at work that has written nothing yet (a long poll, a
  // posting) while its peer holds nothing back, and a body arriving at a
  // sound pace, are never cut.
  std::optional<int> expendable(const Conn& c, Clock::time_point now, bool anyWriter) const {
    if (c.closing) return std::nullopt;
    switch (c.phase) {
      case Phase::Waiting:
        return 0;
      case Phase::Reading:
        return 1;
      case Phase::Body:
        if (now - c.since < window_ / kRoomShare) return std::nullopt;
        if (c.received.load(std::memory_order_relaxed) - c.receivedAtStart >= owed(now - c.since))
          return std::nullopt;
        return 2;
      case Phase::Handling:
        if (anyWriter ? heldBack(c) : underRate(c, now)) return 3;
        if (anyWriter && c.answering.load(std::memory_order_relaxed)) return 4;
        return std::nullopt;
    }
    return std::nullopt;
  }
  // Called with mu_ held: the connection to close for a newcomer. With
  // `own`, among that peer's connections alone, by the rate; otherwise
  // among those of peers that hold more than `mine`, the most first, each
  // peer's most expendable and then oldest first; else, by the rate, among
  // all.
  Conn* toMakeRoom(const std::string* own, size_t mine) const {
    const Clock::time_point now = Clock::now();
    struct Pick {
      Conn* conn = nullptr;
      size_t peerHolds = 0;
      int rank = 0;
      Clock::time_point since;
    };
    auto choose = [&](bool byPeer) {
      Pick best;
      for (Conn* c : open_) {
        if (own && c->peer != *own) continue;
        size_t holds = 0;
        if (byPeer) {
          auto it = held_.find(c->peer);
          holds = it == held_.end() ? 0 : it->second;
          // Only a peer that holds as many as the best so far may beat it.
          if (holds <= mine || (best.conn && holds < best.peerHolds)) continue;
        }
        std::optional<int> rank = expendable(*c, now, byPeer);
        if (!rank) continue;
        Clock::time_point since = c->phase == Phase::Handling ? c->pace.held : c->since;
        Pick p{c, holds, *rank, since};
        if (!best.conn || std::tie(p.peerHolds, best.rank, best.since) > std::tie(best.peerHolds, p.rank, p.since))
          best = p;
      }
      return best.conn;
    };
    Conn* victim = own ? nullptr : choose(true);
    if (!victim) victim = choose(false);
    if (victim && victim->phase == Phase::Handling) resetOnClose(victim->fd);
    return victim;
  }
  // Called with mu_ held: whether the peer holds back some of what it was
  // sent. The kernel's queue tells it before any write would block: a
  // client that pipelines requests and reads slowly has its earlier answers
  // fill a large send buffer while the next are made, and would otherwise
  // look like a handler at work.
  bool heldBack(const Conn& c) const { return queuedFor(c.fd) > 0; }
  // Called with mu_ held: whether the peer of a writer has taken less than
  // the minimum rate for at least a share of the window.
  bool underRate(const Conn& c, Clock::time_point now) const {
    const Pace& p = c.pace;
    if (!p.measuring || now - p.since < window_ / kRoomShare) return false;
    uint64_t handed = c.handed.load(std::memory_order_relaxed);
    uint64_t queued = queuedFor(c.fd);
    // A peer that has taken everything holds nothing back.
    if (queued == 0) return false;
    return takenOf(handed, queued) - p.takenAtStart < owed(now - p.since);
  }
  // What a peer must have taken over this time.
  static uint64_t owed(Clock::duration d) {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return Server::kMinAnswerRate * static_cast<uint64_t>(std::max<int64_t>(ms, 0)) / 1000;
  }
  // Called with mu_ held: whether a line is due, noting it then.
  static bool dueToLog(std::optional<Clock::time_point>& at) {
    Clock::time_point now = Clock::now();
    if (at && now - *at < kCapLogEvery) return false;
    at = now;
    return true;
  }
  // Called with mu_ held. Only a shutdown: the connection's own thread
  // closes the descriptor after leaving the list, so it is never reused
  // under us.
  void shut(Conn& c) {
    c.closing = true;
    ++closing_;
    unlist(c);
    ::shutdown(c.fd, SHUT_RDWR);
  }

  mutable std::mutex mu_;
  std::condition_variable room_;  // sockets_ fell
  std::list<Conn*> open_;  // guarded by mu_
  // Guarded by mu_: the open connections of each peer, those shut down
  // to make room or for the stop left out.
  std::unordered_map<std::string, size_t> held_;
  size_t sockets_ = 0;     // guarded by mu_: accepted and not yet closed
  size_t closing_ = 0;     // guarded by mu_: entries of open_ already shut down
  size_t cap_ = 1024;      // guarded by mu_
  bool stopping_ = false;  // guarded by mu_
  size_t refused_ = 0;     // guarded by mu_: closed at the cap since the last log line
  std::optional<Clock::time_point> loggedAt_;  // guarded by mu_
  size_t refusedShare_ = 0;  // guarded by mu_: closed at a peer's share since the last log line
  std::optional<Clock::time_point> shareLoggedAt_;  // guarded by mu_
  size_t unaccepted_ = 0;  // guarded by mu_: not accepted since the last log line
  std::optional<Clock::time_point> acceptLoggedAt_;  // guarded by mu_
  Clock::duration window_ = Server::kRateWindow;     // guarded by mu_
  Clock::duration deadline_ = Server::kAnswerDeadline;  // guarded by mu_
};

class SocketStream;

// One request on its connection's thread, between the library and us.
struct Exchange {
  Conn* conn = nullptr;
  Connections* conns = nullptr;
  SocketStream* stream = nullptr;
  BodyFrame frame;
  // The request as the admission decided it from its headers (its user
  // resolved), handed to the handler with the body once that is read.
  std::optional<Req> req;
  RequestMemory::Hold bodyMemory;  // what the body may keep in memory
  Res refusal;  // the answer of a request the admission refused
};
thread_local Exchange* current = nullptr;
// Set while a connection is refused on the accepting thread itself.
thread_local bool refuseHere = false;

void plainAnswer(Res& res, int status, const char* text) {
  res = Res{};
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
  res.set_header("X-Content-Type-Options", "nosniff");
}

// The last line of defence: the pages' own middleware renders the error
// page; whatever still escapes is answered plainly, never with its text.
void internalError(const httplib::Request& raw, Res& res, std::string_view what) {
  logLine("запрос", raw.method, raw.path, "— исключение:", what);
  plainAnswer(res, 500, "500 Internal Server Error\n");
}

std::atomic<size_t> requestMemoryUsed{0};
std::atomic<size_t> requestMemoryBudget{RequestMemory::kBudget};

// After an exchange that moved this much (a report page, an upload) its
// memory goes back to the system: the allocator keeps freed pages in the
// middle of its heaps, and a burst of large pages would leave them resident.
constexpr uint64_t kGiveBackAfter = 1 << 20;

void giveBackAfter(uint64_t moved) {
  if (moved >= kGiveBackAfter) ::malloc_trim(0);
}

bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  while (true) {
    int n = ::poll(&p, 1, timeoutMs);
    if (n >= 0) return n > 0;
    if (errno != EINTR) return false;
  }
}

int toMillis(time_t sec, time_t usec) {
  int64_t ms = int64_t{sec} * 1000 + usec / 1000;
  return static_cast<int>(std::clamp<int64_t>(ms, 1, INT32_MAX));
}

std::pair<std::string, int> addressOf(const sockaddr_storage& a, socklen_t len) {
  char host[NI_MAXHOST] = "";
  char serv[NI_MAXSERV] = "";
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&a), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return {"", -1};
  std::string h = host;
  // An IPv4 client of a dual-stack socket.
  if (h.rfind("::ffff:", 0) == 0 && h.find('.') != std::string::npos) h = h.substr(7);
  return {h, std::atoi(serv)};
}

// Whose a connection is, for what one peer may hold: its IPv4 address, or
// the /64 network of an IPv6 one (a host there holds many addresses).
std::string peerOf(int fd) {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return "";
  char text[INET6_ADDRSTRLEN] = "";
  if (a.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&a)->sin_addr, text, sizeof text);
    return text;
  }
  if (a.ss_family != AF_INET6) return "";
  in6_addr net = reinterpret_cast<const sockaddr_in6*>(&a)->sin6_addr;
  if (IN6_IS_ADDR_V4MAPPED(&net)) {
    ::inet_ntop(AF_INET, &net.s6_addr[12], text, sizeof text);
    return text;
  }
  std::fill(std::begin(net.s6_addr) + 8, std::end(net.s6_addr), uint8_t{0});
  ::inet_ntop(AF_INET6, &net, text, sizeof text);
  return std::string(text) + "/64";
}

// What the head of the next request on a connection came to.
enum class Head {
  Whole,          // line and headers within the bounds, all buffered
  TooLarge,       // past kMaxHeadBytes or kMaxHeaders: 431
  UnknownMethod,  // a method no route serves: 400
  Malformed,      // a header line that is no "name: value": 400
  Ended,          // the peer closed, failed or went silent first
};

bool tokenChar(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}
bool blank(char c) { return c == ' ' || c == '\t'; }
// A control character other than a tab: never part of a field's value.
bool controlChar(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7f; }

// The header fields of a whole head (request line and headers, each line
// ended by CRLF or LF), read as sent: the library would percent-decode the
// values and pass over a line it cannot read, so that "Transfer-Encoding :
// chunked" frames nothing and its body is taken for the next request.
// False for a head that is not "name: value" lines: a blank or any other
// character outside a token in a name, a line without a colon, a folded
// line, a control character in a value.
bool readFields(std::string_view head, httplib::Headers& fields) {
  fields.clear();
  size_t at = head.find('\n');
  if (at == std::string_view::npos) return false;
  head.remove_prefix(at + 1);
  while (!head.empty()) {
    size_t end = head.find('\n');
    std::string_view line = head.substr(0, end);
    head.remove_prefix(end == std::string_view::npos ? head.size() : end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) return head.empty();
    size_t colon = line.find(':');
    if (colon == 0 || colon == std::string_view::npos) return false;
    std::string_view name = line.substr(0, colon), value = line.substr(colon + 1);
    if (!std::ranges::all_of(name, tokenChar)) return false;
    while (!value.empty() && blank(value.front())) value.remove_prefix(1);
    while (!value.empty() && blank(value.back())) value.remove_suffix(1);
    if (std::ranges::any_of(value, controlChar)) return false;
    fields.emplace(std::string(name), std::string(value));
  }
  return false;
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The framing of a chunked body, checked byte by byte as the library takes
// it: a size in plain hexadecimal (no "0x", sign or blank before it),
// extensions after ";" passed over, CRLF after the size line and after the
// data, and the empty line after the last chunk. The library reads the size
// with strtoul and takes a chunk's data followed by anything for the end of
// the body.
class ChunkCheck {
 public:
  void begin() { *this = ChunkCheck{}, at_ = At::Size; }
  void end() { at_ = At::Off; }
  bool on() const { return at_ != At::Off; }
  // False at the first byte that breaks the framing.
  bool take(const char* p, size_t n) {
    for (size_t i = 0; i < n && at_ != At::Off; ++i) {
      const char c = p[i];
      switch (at_) {
        case At::Off:
          break;
        case At::Size:
          if (hexDigit(c) < 0) return false;
          size_ = static_cast<uint64_t>(hexDigit(c));
          digits_ = 1;
          at_ = At::Digits;
          break;
        case At::Digits:
          if (int d = hexDigit(c); d >= 0) {
            if (++digits_ > kSizeDigits) return false;
            size_ = size_ * 16 + static_cast<uint64_t>(d);
          } else if (c == '\r') {
            at_ = At::SizeEnd;
          } else if (c == ';' || blank(c)) {
            at_ = At::Extension;
          } else {
            return false;
          }
          break;
        case At::Extension:
          if (c == '\r') {
            at_ = At::SizeEnd;
          } else if (controlChar(static_cast<unsigned char>(c))) {
            return false;
          }
          break;
        case At::SizeEnd:
          if (c != '\n') return false;
          at_ = size_ == 0 ? At::Last : At::Data;
          break;
        case At::Data: {
          uint64_t step = std::min<uint64_t>(size_, n - i);
          size_ -= step;
          i += step - 1;
          if (size_ == 0) at_ = At::DataCR;
          break;
        }
        case At::DataCR:
          if (c != '\r') return false;
          at_ = At::DataLF;
          break;
        case At::DataLF:
          if (c != '\n') return false;
          at_ = At::Size;
          break;
        case At::Last:  // no trailer fields: the library takes none either
          if (c != '\r') return false;
          at_ = At::LastLF;
          break;
        case At::LastLF:
          if (c != '\n') return false;
          at_ = At::Off;
          break;
      }
    }
    return true;
  }

 private:
  // A size of more digits does not fit in 64 bits.
  static constexpr int kSizeDigits = 16;
  enum class At { Off, Size, Digits, Extension, SizeEnd, Data, DataCR, DataLF, Last, LastLF };
  At at_ = At::Off;
  uint64_t size_ = 0;
  int digits_ = 0;
};

// The methods the server frames and routes; anything else is answered
// before the library reads on (it would take the rest for requests).
bool servedMethod(std::string_view m) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (m == known) return true;
  }
  return false;
}

// A connection's socket as the library reads and writes it, with a read
// buffer (the library reads the request line and headers a byte at a time).
// Reads time out by the socket's own SO_RCVTIMEO; writes wait for the peer
// themselves, so that its pace is measured while it holds an answer back.
class SocketStream final : public httplib::Stream {
 public:
  SocketStream(int fd, int readMs, int writeMs, Conn& conn, Connections& conns)
      : fd_(fd), readMs_(readMs), writeMs_(writeMs), conn_(conn), conns_(conns), buf_(kChunk) {}

  bool is_readable() const override {
    if (buffered()) return true;
    // The peer may be waiting for what is held before it sends more.
    if (!held_.empty() && !const_cast<SocketStream*>(this)->flush()) return false;
    return ready(POLLIN, readMs_);
  }
  bool is_writable() const override {
    return ready(POLLOUT, 0) || const_cast<SocketStream*>(this)->awaitPeer();
  }

  ssize_t read(char* ptr, size_t size) override {
    ssize_t n = readSome(ptr, size);
    if (n > 0 && chunks_.on() && !chunks_.take(ptr, static_cast<size_t>(n))) {
      chunks_.end();
      return -1;
    }
    return n;
  }

  // The fields of the head readHead() found whole, as sent.
  httplib::Headers takeFields() { return std::move(fields_); }
  // The body that follows is chunked: its framing is checked as it is read.
  void expectChunks() { chunks_.begin(); }
  void endChunks() { chunks_.end(); }

  ssize_t readSome(char* ptr, size_t size) {
    if (!held_.empty() && !flush()) return -1;
    if (buffered()) {
      size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (size >= buf_.size()) {
      ssize_t n = receive(ptr, size);
      if (n > 0) moved_ += static_cast<uint64_t>(n);
      return n;
    }
    ssize_t n = receive(buf_.data(), buf_.size());
    if (n <= 0) return n;
    moved_ += static_cast<uint64_t>(n);
    off_ = 0;
    len_ = static_cast<size_t>(n);
    return readSome(ptr, size);
  }

  // Buffers the next request's line and headers before the library parses
  // them, so that their bounds are kept: the library reads a line until its
  // end whatever its length, and takes any number of headers.
  Head readHead() {
    size_t at = off_;  // the next byte to look at
    size_t lines = 0;  // lines ended so far
    while (true) {
      for (; at < len_; ++at) {
        if (buf_[at] != '\n') continue;
        ++lines;
        // A line that is only CRLF, after the request line, ends the head
        // (the library ends it there alone).
        bool ended = lines > 1 && buf_[at - 1] == '\r' && buf_[at - 2] == '\n';
        if (at + 1 - off_ > Server::kMaxHeadBytes || lines - (ended ? 2 : 1) > Server::kMaxHeaders)
          return Head::TooLarge;
        if (ended) {
          std::string_view whole(buf_.data() + off_, at + 1 - off_);
          if (!servedMethod(whole.substr(0, whole.find(' ')))) return Head::UnknownMethod;
          return readFields(whole, fields_) ? Head::Whole : Head::Malformed;
        }
      }
      if (len_ - off_ > Server::kMaxHeadBytes) return Head::TooLarge;
      if (off_ > 0) {
        std::memmove(buf_.data(), buf_.data() + off_, len_ - off_);
        at -= off_;
        len_ -= off_;
        off_ = 0;
      }
      if (len_ == buf_.size()) buf_.resize(std::min(buf_.size() * 2, Server::kMaxHeadBytes + kChunk));
      ssize_t n = receive(buf_.data() + len_, buf_.size() - len_);
      if (n <= 0) return Head::Ended;
      moved_ += static_cast<uint64_t>(n);
      len_ += static_cast<size_t>(n);
    }
  }

  // A peer that has taken all it was sent is no longer measured (checked
  // after a write and before the next exchange, while it is measured).
  void noteCaughtUp() {
    if (pacing_ && queuedFor(fd_) == 0) {
      pacing_ = false;
      conns_.caughtUp(conn_);
    }
  }

  // Small writes are held while they fit kHeld bytes and leave with the
  // next write that does not, before a read (the peer may be waiting for
  // them) or when the answer ends (flush): a small answer goes out in one
  // send instead of one for its head, one for its body and one for the end
  // of a streamed page. On this kind of machine a send costs more than
  // rendering a small page's rows.
  ssize_t write(const char* ptr, size_t size) override {
    if (!answerBegun_) {
      answerBegun_ = Clock::now();
      conn_.answering.store(true, std::memory_order_relaxed);
    }
    moved_ += size;
    if (held_.size() + size <= kHeld) {
      held_.append(ptr, size);
      return static_cast<ssize_t>(size);
    }
    return flush(ptr, size) ? static_cast<ssize_t>(size) : -1;
  }

  // Sends what is held, and `size` more bytes after it; false when the
  // connection failed or timed out.
  bool flush(const char* more = nullptr, size_t size = 0) {
    iovec parts[2] = {{held_.data(), held_.size()}, {const_cast<char*>(more), size}};
    iovec* at = parts;
    int count = 2;
    while (count > 0) {
      if (at->iov_len == 0) {
        ++at;
        --count;
        continue;
      }
      msghdr m{};
      m.msg_iov = at;
      m.msg_iovlen = static_cast<size_t>(count);
      ssize_t n = ::sendmsg(fd_, &m, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && awaitPeer()) continue;
      if (n <= 0) {
        held_.clear();
        return false;
      }
      conn_.handed.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      for (size_t left = static_cast<size_t>(n); left > 0;) {
        size_t step = std::min(left, at->iov_len);
        at->iov_base = static_cast<char*>(at->iov_base) + step;
        at->iov_len -= step;
        left -= step;
        if (at->iov_len == 0 && left > 0) {
          ++at;
          --count;
        }
      }
    }
    held_.clear();
    noteCaughtUp();
    return true;
  }

  // Asked for on every request; the addresses of a connection never change.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!remote_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      remote_ = ::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? addressOf(a, len)
                                                                                 : std::pair<std::string, int>{"", -1};
    }
    std::tie(ip, port) = *remote_;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      local_ = ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0 ? addressOf(a, len)
                                                                               : std::pair<std::string, int>{"", -1};
    }
    std::tie(ip, port) = *local_;
  }
  socket_t socket() const override { return fd_; }

  bool buffered() const { return off_ < len_; }
  // The next exchange's answer is a new one: its deadline counts afresh.
  void beginAnswer() {
    answerBegun_.reset();
    conn_.answering.store(false, std::memory_order_relaxed);
  }
  // Bytes read and written since the last call.
  uint64_t takeMoved() { return std::exchange(moved_, 0); }
  // Whether a read found the connection closed, failed or timed out: what
  // the client sent was cut short there.
  bool ended() const { return ended_; }
  // Drops what the buffer holds; returns how much that was.
  size_t discard() {
    size_t n = len_ - off_;
    off_ = len_ = 0;
    return n;
  }

 private:
  bool ready(short events, int timeoutMs) const {
    pollfd p{fd_, events, 0};
    while (true) {
      int n = ::poll(&p, 1, timeoutMs);
      if (n >= 0) return n > 0 && !(p.revents & (POLLERR | POLLNVAL));
      if (errno != EINTR) return false;
    }
  }
  ssize_t receive(char* ptr, size_t size) {
    while (true) {
      ssize_t n = ::recv(fd_, ptr, size, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ended_ = true;
      if (n > 0) conn_.received.fetch_add(static_cast<uint64_t>(n), std::memory_order_relaxed);
      return n;
    }
  }
  // Waits for the socket to take more of an answer; false when the peer
  // took no byte for the write time-out, or less than the minimum rate
  // over a whole window. Wakes a few times a window to judge it: the
  // socket may take nothing more for a long while as the peer takes bytes.
  bool awaitPeer() {
    const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(conns_.window() / kRoomShare);
    uint64_t taken = takenBy(fd_, conn_.handed.load(std::memory_order_relaxed));
    Clock::time_point lastTaken = Clock::now();
    pacing_ = true;
    while (true) {
      Clock::time_point now = Clock::now();
      uint64_t nowTaken = takenBy(fd_, conn_.handed.load(std::memory_order_relaxed));
      if (nowTaken != taken) {
        taken = nowTaken;
        lastTaken = now;
      }
      auto left = std::chrono::milliseconds(writeMs_) -
                  std::chrono::duration_cast<std::chrono::milliseconds>(now - lastTaken);
      bool late = answerBegun_ && now - *answerBegun_ >= conns_.deadline();
      if (left.count() <= 0 || late || !conns_.keepsPace(conn_, now, taken)) {
        resetOnClose(fd_);
        return false;
      }
      pollfd p{fd_, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(std::min(left, slice).count(), 1, INT32_MAX)));
      if (n < 0 && errno != EINTR) return false;
      if (n > 0) return true;
    }
  }

  static constexpr size_t kHeld = 16384;
  static constexpr size_t kChunk = 16384;

  int fd_;
  int readMs_;
  int writeMs_;
  Conn& conn_;
  Connections& conns_;
  std::string held_;  // written, not yet sent
  uint64_t moved_ = 0;
  std::vector<char> buf_;  // grows to hold a head of up to kMaxHeadBytes
  size_t off_ = 0;
  size_t len_ = 0;
  bool ended_ = false;
  bool pacing_ = false;  // the peer's pace is being measured
  std::optional<Clock::time_point> answerBegun_;  // the first write of this exchange's answer
  httplib::Headers fields_;  // of the head last found whole
  ChunkCheck chunks_;
  mutable std::optional<std::pair<std::string, int>> remote_, local_;
};

// Reads and drops what the client still sends after an answer that ended
// the connection, so that the answer is not lost to a reset while the
// client is still sending: up to `limit` bytes, while they keep coming.
void drain(SocketStream& strm, int fd, uint64_t limit, int gapMs, const Connections& conns) {
  ::shutdown(fd, SHUT_WR);
  uint64_t got = strm.discard();
  char buf[16384];
  while (got < limit && !conns.stopping() && readable(fd, gapMs)) {
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n <= 0) break;
    got += static_cast<uint64_t>(n);
  }
}

// The answer to a head that is not parsed at all, written by hand: the
// library never sees the request.
void answerHead(SocketStream& strm, std::string_view status) {
  const std::string body = std::string(status) + "\n";
  const std::string answer = "HTTP/1.1 " + std::string(status) +
                             "\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: nosniff"
                             "\r\nConnection: close\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\n\r\n" + body;
  strm.write(answer.data(), answer.size());
  strm.flush();
}

// The library's server with our own accept and connection loops: the
// library's accept loop retries a full descriptor table every millisecond
// without a word while the client waits, and its connection loop polls
// every idle connection a hundred times a second and knows nothing of a cap.
class Listener : public httplib::Server {
 public:
  Connections conns;
  std::function<BodyUse(Req&, Res&)> admission;  // set before serving
  // Memory kept for the file parts of one request, by path; set before serving.
  std::function<size_t(const std::string&)> uploadMemory = [](const std::string&) { return size_t{32} << 20; };
  std::atomic<int> sendBuffer{0};

  ~Listener() override { closeListening(); }

  // Accepts connections until halt(); false when accepting fails for good.
  bool acceptAll() {
    if (svr_sock_ == INVALID_SOCKET) return false;
    std::unique_ptr<httplib::TaskQueue> queue(new_task_queue());
    // The spare's accept below must not wait for a connection that has gone.
    ::fcntl(svr_sock_, F_SETFL, ::fcntl(svr_sock_, F_GETFL) | O_NONBLOCK);
    // Held for the moment the descriptor table is full: given up to take
    // the waiting connection and close it, instead of leaving it hanging.
    int spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    bool ok = true;
    while (!halted_) {
      pollfd p{svr_sock_, POLLIN, 0};
      if (::poll(&p, 1, -1) < 0 && errno != EINTR) {
        ok = halted_;
        break;
      }
      conns.awaitRoom();
      if (halted_) break;
      int sock = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock >= 0) {
        conns.accepted();
        queue->enqueue([this, sock] { process_and_close_socket(sock); });
        continue;
      }
      int err = errno;
      if (halted_) break;
      if (err == EINTR || err == EAGAIN || err == ECONNABORTED || err == EPROTO) continue;
      if (err != EMFILE && err != ENFILE && err != ENOBUFS && err != ENOMEM) {
        logLine("сервер: приём соединений остановлен:", errnoText(err));
        ok = false;
        break;
      }
      conns.acceptFailed(err);
      if (spare >= 0) {
        ::close(spare);
        int taken = ::accept4(svr_sock_, nullptr, nullptr, SOCK_CLOEXEC);
        if (taken >= 0) ::close(taken);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
      }
      // Nothing to close it with: wait for descriptors to come free.
      if (spare < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (spare >= 0) ::close(spare);
    queue->shutdown();
    closeListening();
    return ok;
  }
  // Ends acceptAll, from any thread; the listening socket is closed there.
  void halt() {
    halted_ = true;
    std::lock_guard lock(sockMu_);
    if (svr_sock_ != INVALID_SOCKET) ::shutdown(svr_sock_, SHUT_RDWR);
  }

  void setPeerTimeout(std::chrono::milliseconds t) {
    auto sec = std::chrono::duration_cast<std::chrono::seconds>(t);
    auto usec = std::chrono::duration_cast<std::chrono::microseconds>(t - sec);
    set_read_timeout(sec.count(), usec.count());
    set_write_timeout(sec.count(), usec.count());
  }

 private:
  // Decides a request with a body from its request line and headers, before
  // the library reads any of it or answers "100 Continue".
  void admit(httplib::Request& raw, Exchange& ex) {
    if (!admission) return;
    Req& req = ex.req.emplace(raw, Body{});
    try {
      ex.frame.use = admission(req, ex.refusal);
    } catch (const std::exception& e) {
      internalError(raw, ex.refusal, e.what());
      ex.frame.use = BodyUse::Refused;
    } catch (...) {
      internalError(raw, ex.refusal, "неизвестное исключение");
      ex.frame.use = BodyUse::Refused;
    }
    if (ex.frame.use == BodyUse::Refused) {
      ex.frame.framing = Framing::Refused;
      ex.req.reset();
    }
  }

  // Takes what the body may keep in memory out of the budget before a
  // byte of it is read; a body that does not fit is refused unread.
  void holdBodyMemory(httplib::Request& r, Exchange& ex) {
    if (auto hold = RequestMemory::tryTake(bodyMemory(r, ex.frame, uploadMemory(r.path)))) {
      ex.bodyMemory = std::move(*hold);
      return;
    }
    plainAnswer(ex.refusal, 503, "503 Service Unavailable\n");
    ex.frame.framing = Framing::Refused;
    ex.frame.use = BodyUse::Refused;
    ex.req.reset();
    settleBody(r, ex.frame);
  }

  void closeListening() {
    std::lock_guard lock(sockMu_);
    socket_t sock = svr_sock_.exchange(INVALID_SOCKET);
    if (sock != INVALID_SOCKET) ::close(sock);
  }

  bool process_and_close_socket(socket_t sock) override {
    Conn conn;
    conn.fd = sock;
    conn.peer = peerOf(sock);
    bool ret = false;
    if (!refuseHere && conns.add(conn)) {
      ret = converse(conn);
      conns.remove(conn);
    }
    ::shutdown(sock, SHUT_RDWR);
    ::close(sock);
    conns.closed();
    return ret;
  }

  bool converse(Conn& conn) {
    int sock = conn.fd;
    int yes = 1;
    ::setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    if (int size = sendBuffer.load(); size > 0) ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    timeval rt{read_timeout_sec_, static_cast<suseconds_t>(read_timeout_usec_)};
    ::setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &rt, sizeof rt);
    SocketStream strm(sock, toMillis(read_timeout_sec_, read_timeout_usec_),
                      toMillis(write_timeout_sec_, write_timeout_usec_), conn, conns);
    int keepAliveMs = toMillis(keep_alive_timeout_sec_, 0);
    bool ret = false;
    for (size_t left = keep_alive_max_count_; left > 0 && !halted_; --left) {
      if (!conns.enter(conn, Phase::Waiting)) break;
      if (!strm.buffered() && !readable(sock, keepAliveMs)) break;
      if (!conns.enter(conn, Phase::Reading)) break;
      strm.noteCaughtUp();
      strm.beginAnswer();
      if (Head head = strm.readHead(); head != Head::Whole || RequestMemory::full()) {
        if (head == Head::Ended) break;
        if (head == Head::Whole) {
          // Past the budget nothing more is taken on until memory comes back.
          answerHead(strm, "503 Service Unavailable");
          drain(strm, sock, kDrainAfterRefusal, kDrainGapMs, conns);
          break;
        }
        answerHead(strm, head == Head::TooLarge ? "431 Request Header Fields Too Large" : "400 Bad Request");
        drain(strm, sock, kDrainAfterRefusal, kDrainGapMs, conns);
        break;
      }
      Exchange ex;
      ex.conn = &conn;
      ex.conns = &conns;
      ex.stream = &strm;
      current = &ex;
      bool closed = false;
      ret = process_request(strm, left == 1, closed, [this, &ex, &strm](httplib::Request& r) {
        r.headers = strm.takeFields();
        frameBody(r, ex.frame);
        if (ex.frame.framing == Framing::Read) admit(r, ex);
        settleBody(r, ex.frame);
        if (ex.frame.framing == Framing::Read) holdBodyMemory(r, ex);
        if (ex.frame.framing == Framing::Read && r.has_header("Transfer-Encoding")) strm.expectChunks();
      });
      strm.endChunks();
      current = nullptr;
      if (!strm.flush()) ret = false;
      giveBackAfter(strm.takeMoved());
      // A client still sending may be closed to make room, as one that
      // sends a request.
      if (ex.frame.closeAfter && !conns.enter(conn, Phase::Reading)) break;
      // A stranger is owed no more than a refusal.
      if (ex.frame.framing == Framing::TooLarge && ex.frame.use != BodyUse::Public) {
        drain(strm, sock, ex.frame.declared, kDrainTooLargeGapMs, conns);
      } else if (ex.frame.closeAfter) {
        drain(strm, sock, kDrainAfterRefusal, kDrainGapMs, conns);
      }
      if (!ret || closed || ex.frame.closeAfter) break;
    }
    return ret;
  }

  std::atomic<bool> halted_{false};
  std::mutex sockMu_;  // closing the listening socket against halt()
};

// Every connection gets a thread of its own: long polls, scans and fiscal
// tasks hold a request for up to minutes, and a fixed pool would starve.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mu_);
      ++active_;
    }
    auto done = [this] {
      std::lock_guard lock(mu_);
      if (--active_ == 0) idle_.notify_all();
    };
    try {
      std::thread([fn, done] {
        fn();
        done();
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to be had: the connection is closed at once, here.
      logLine("сервер: нет потока для соединения:", e.what());
      refuseHere = true;
      fn();
      refuseHere = false;
      done();
    }
  }
  void shutdown() override {
    std::unique_lock lock(mu_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;  // guarded by mu_
};

}  // namespace

RequestMemory::Hold::Hold(size_t bytes) : bytes_(bytes) {
  requestMemoryUsed.fetch_add(bytes, std::memory_order_relaxed);
}

RequestMemory::Hold& RequestMemory::Hold::operator=(Hold&& o) noexcept {
  if (this != &o) {
    requestMemoryUsed.fetch_sub(bytes_, std::memory_order_relaxed);
    bytes_ = std::exchange(o.bytes_, 0);
  }
  return *this;
}

RequestMemory::Hold::~Hold() { requestMemoryUsed.fetch_sub(bytes_, std::memory_order_relaxed); }

std::optional<RequestMemory::Hold> RequestMemory::tryTake(size_t bytes) {
  size_t used = requestMemoryUsed.load(std::memory_order_relaxed);
  do {
    if (used + bytes > budget()) return std::nullopt;
  } while (!requestMemoryUsed.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
  Hold h;
  h.bytes_ = bytes;
  return h;
}

size_t RequestMemory::used() { return requestMemoryUsed.load(std::memory_order_relaxed); }
size_t RequestMemory::budget() { return requestMemoryBudget.load(std::memory_order_relaxed); }
void RequestMemory::setBudget(size_t bytes) {
  requestMemoryBudget.store(bytes == 0 ? kBudget : bytes, std::memory_order_relaxed);
}

size_t raiseFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit want = lim;
    want.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &want) == 0) {
      lim = want;
    } else if (lim.rlim_max == RLIM_INFINITY) {
      // An unlimited hard limit still stops at the kernel's nr_open.
      want.rlim_cur = 1 << 20;
      if (::setrlimit(RLIMIT_NOFILE, &want) == 0) lim = want;
    }
  }
  return lim.rlim_cur == RLIM_INFINITY ? size_t{1} << 20 : static_cast<size_t>(lim.rlim_cur);
}

// Impl is defined in this file alone, so its members may be of the file's
// own types; GCC warns of that for any class with linkage.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsubobject-linkage"
struct Server::Impl {
  Listener srv;
  std::function<void(Req&, Res&)> entry;
  int port = 0;
  int sock = -1;
  bool capSet = false;

  std::mutex mu;
  bool stopping = false;  // guarded by mu

  // A request without a body (GET, HEAD, OPTIONS); one that declares a
  // body anyway is refused unread.
  void plain(const httplib::Request& raw, Res& res) {
    if (current && current->frame.framing == Framing::Unwanted)
      return plainAnswer(res, 400, "400 Bad Request: this method takes no body\n");
    run(raw, res, Body{});
  }

  // The request goes on as the admission decided it, with its body.
  void run(const httplib::Request& raw, Res& res, Body body) {
    Exchange* ex = current;
    if (ex) {
      ex->conns->enter(*ex->conn, Phase::Handling);
      // Whatever went before (a "100 Continue", the body) is not the answer.
      ex->stream->beginAnswer();
    }
    try {
      std::optional<Req> own;
      Req& req = ex && ex->req ? *ex->req : own.emplace(raw, Body{});
      req.setBody(std::move(body));
      if (ex) req.setAcceptEncoding(std::move(ex->frame.acceptEncoding));
      if (entry) entry(req, res);
    } catch (const std::exception& e) {
      internalError(raw, res, e.what());
    } catch (...) {
      internalError(raw, res, "неизвестное исключение");
    }
    // The body (and its temporary files) goes with the handler, as ever.
    if (ex) ex->req.reset();
  }

  // A body over its route's limit: a page answers it in its own words, with
  // nothing of the body; elsewhere the frame does.
  void overLimit(const httplib::Request& raw, Res& res, BodyUse use, std::string error) {
    if (use != BodyUse::Page) return plainAnswer(res, 413, "413 Payload Too Large\n");
    Body body;
    body.error = std::move(error);
    run(raw, res, std::move(body));
  }

  void withBody(const httplib::Request& raw, Res& res, const httplib::ContentReader& reader) {
    Exchange* ex = current;
    BodyUse use = ex ? ex->frame.use : BodyUse::Form;
    switch (ex ? ex->frame.framing : Framing::Read) {
      case Framing::Malformed:
        return plainAnswer(res, 400, "400 Bad Request: malformed Content-Length\n");
      case Framing::Refused:
        res = std::move(ex->refusal);
        return;
      case Framing::Unwanted:  // never on a method that takes a body
        return plainAnswer(res, 400, "400 Bad Request\n");
      case Framing::Empty:
        return run(raw, res, Body{});
      case Framing::TooLarge:
        return overLimit(raw, res, use, tooLargeError(raw));
      case Framing::Read:
        break;
    }
    if (ex && !ex->conns->enter(*ex->conn, Phase::Body)) return plainAnswer(res, 503, "503 Service Unavailable\n");
    BodyRead got = readBody(raw, reader, srv.uploadMemory(raw.path), use);
    if (!got.complete) {
      if (ex) ex->frame.closeAfter = true;
      // The connection still stands, so the client sent what it meant to:
      // a form that does not parse. A page that takes uploads says so in
      // its own words; it sees nothing of the parts read before the fault.
      bool arrived = ex && ex->stream && !ex->stream->ended();
      if (arrived && use == BodyUse::Page) {
        Body broken;
        broken.error = kBrokenForm;
        return run(raw, res, std::move(broken));
      }
      return plainAnswer(res, 400, "400 Bad Request: incomplete body\n");
    }
    if (!got.body.error.empty()) {
      // What followed the limit may not have been read to its end.
      if (ex) ex->frame.closeAfter = true;
      return overLimit(raw, res, use, std::move(got.body.error));
    }
    run(raw, res, std::move(got.body));
  }
};
#pragma GCC diagnostic pop

Server::Server() : impl_(std::make_unique<Impl>()) {
  auto& s = impl_->srv;
  s.new_task_queue = [] { return new ThreadPerConnection; };
  s.set_tcp_nodelay(true);
  // Long requests are part of the design and read or write nothing while
  // they wait; the time-outs bound a peer that stops taking or sending.
  s.setPeerTimeout(kPeerTimeout);
  s.set_keep_alive_max_count(1000000);
  s.set_keep_alive_timeout(5);
  s.set_socket_options([this](int fd) {
    int yes = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl_->sock = fd;
  });
  s.set_exception_handler([](const httplib::Request& req, Res& res, std::exception_ptr ep) {
    try {
      if (ep) std::rethrow_exception(ep);
      internalError(req, res, "неизвестное исключение");
    } catch (const std::exception& e) {
      internalError(req, res, e.what());
    } catch (...) {
      internalError(req, res, "неизвестное исключение");
    }
  });
  auto plain = [this](const httplib::Request& req, Res& res) { impl_->plain(req, res); };
  auto withBody = [this](const httplib::Request& req, Res& res, const httplib::ContentReader& reader) {
    impl_->withBody(req, res, reader);
  };
  s.Get(".*", plain);
  s.Options(".*", plain);
  s.Post(".*", withBody);
  s.Put(".*", withBody);
  s.Patch(".*", withBody);
  s.Delete(".*", withBody);
}

Server::~Server() { stop(); }

Status Server::bind(const std::string& addr) {
  size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return Error::invalid("listen tcp " + addr + ": missing port in address");
  std::string host = addr.substr(0, colon);
  std::string portText = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) host = "0.0.0.0";
  char* end = nullptr;
  long port = std::strtol(portText.c_str(), &end, 10);
  if (portText.empty() || *end || port < 0 || port > 65535) {
    return Error::invalid("listen tcp " + addr + ": invalid port");
  }
  if (port == 0) {
    int p = impl_->srv.bind_to_any_port(host);
    if (p < 0) return Error::internal("listen tcp " + addr + ": bind: address already in use");
    impl_->port = p;
  } else {
    if (!impl_->srv.bind_to_port(host, static_cast<int>(port))) {
      return Error::internal("listen tcp " + addr + ": bind: address already in use");
    }
    impl_->port = static_cast<int>(port);
  }
  // The library listens with a backlog of 5, which stalls bursts of
  // connections for a second; listening again raises it.
  if (impl_->sock >= 0) ::listen(impl_->sock, 512);
  if (!impl_->capSet) {
    rlimit lim{};
    size_t files = ::getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                       ? static_cast<size_t>(lim.rlim_cur)
                       : size_t{1} << 20;
    impl_->srv.conns.setCap(capForFiles(files));
  }
  return {};
}

size_t Server::capForFiles(size_t files) {
  size_t spare = files > kFilesKept ? files - kFilesKept : 0;
  return std::clamp<size_t>(spare / kFilesPerConnection, 1, kMaxConnections);
}

int Server::port() const { return impl_->port; }

void Server::setEntry(std::function<void(Req&, Res&)> entry) { impl_->entry = std::move(entry); }

void Server::setUploadMemory(std::function<size_t(const std::string&)> limit) {
  impl_->srv.uploadMemory = std::move(limit);
}

void Server::setAdmission(std::function<BodyUse(Req&, Res&)> admit) {
  impl_->srv.admission = std::move(admit);
}

void Server::setPeerTimeout(std::chrono::milliseconds t) { impl_->srv.setPeerTimeout(t); }

void Server::setRateWindow(std::chrono::milliseconds w) { impl_->srv.conns.setWindow(w); }

void Server::setAnswerDeadline(std::chrono::milliseconds d) { impl_->srv.conns.setDeadline(d); }

void Server::setSendBuffer(int bytes) { impl_->srv.sendBuffer = bytes; }

void Server::setMaxConnections(size_t n) {
  impl_->capSet = true;
  impl_->srv.conns.setCap(n);
}

size_t Server::maxConnections() const { return impl_->srv.conns.cap(); }

size_t Server::openConnections() const { return impl_->srv.conns.size(); }
size_t Server::busyConnections() const { return impl_->srv.conns.busy(); }

Status Server::serve() {
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->stopping) return {};
  }
  bool ok = impl_->srv.acceptAll();
  std::lock_guard lock(impl_->mu);
  if (ok || impl_->stopping) return {};
  return Error::internal("сервер остановлен с ошибкой");
}

void Server::stop() {
  if (!impl_) return;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->srv.conns.stop();
  impl_->srv.halt();
}
