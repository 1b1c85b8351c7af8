// Lists read once while the page renders (tpl::Source, BatchSource): what a
// template may do with them, the limits of a streamed rendering counted
// per record, and where a stream that fails is cut.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/row_source.h"
#include "core/tpl/template.h"
#include "core/tpl/value.h"

namespace {

// Counts the records alive, and the most alive at once.
struct Live {
  static inline int64_t now = 0, most = 0;
  Live() { most = std::max(most, ++now); }
  Live(const Live&) : Live() {}
  Live& operator=(const Live&) = default;
  ~Live() { --now; }
};

struct Num {
  int64_t N = 0;
  Live live;
};
TPL_FIELDS(Num, N)

// Records 0, 1, … up to `count`, made a batch at a time; fails with "диск"
// once it has made `failAt` of them, when set.
class Numbers final : public BatchSource<Num> {
 public:
  explicit Numbers(int64_t count, int64_t failAt = -1) : count_(count), failAt_(failAt) {}
  int64_t fills = 0;

 private:
  Result<size_t> fill(std::vector<Num>& rows) override {
    ++fills;
    size_t n = 0;
    for (; n < rows.size() && next_ < count_; ++n, ++next_) {
      if (next_ == failAt_) return Error::internal("диск");
      rows[n].N = next_;
    }
    return n;
  }
  int64_t count_, failAt_;
  int64_t next_ = 0;
};

struct Page {
  Numbers L;
};
TPL_FIELDS(Page, L)

std::unique_ptr<tpl::Set> parse(const std::string& text) {
  tpl::FuncMap funcs;
  funcs["fail"] = [](std::span<const tpl::Val>) -> Result<tpl::Val> { return Error::internal("boom"); };
  auto set = tpl::Set::parse({{"t.html", text}}, std::move(funcs));
  EXPECT_TRUE(set) << set.error();
  return set ? std::move(*set) : nullptr;
}

TEST(TemplateSources, AListReadOnceIsRangedOverOnceInOrder) {
  struct Case {
    const char* text;
    int64_t count;
    const char* want;  // the page, or a part of the error
    bool ok;
  };
  const Case cases[] = {
      {"{{range .L}}{{.N}},{{end}}|{{len .L}}", 3, "0,1,2,|3", true},
      {"{{range $i, $v := .L}}{{$i}}={{$v.N}} {{end}}", 2, "0=0 1=1 ", true},
      {"{{range .L}}x{{else}}нет{{end}}|{{len .L}}", 0, "нет|0", true},
      // As a condition it reads ahead; the range still sees every element.
      {"{{if .L}}есть:{{end}}{{range .L}}{{.N}}{{end}}", 2, "есть:01", true},
      {"{{if .L}}есть{{else}}нет{{end}}", 0, "нет", true},
      // Across batches, with a value kept past its own row.
      {"{{$first := 0}}{{range .L}}{{if eq .N 0}}{{$first = .}}{{end}}{{end}}{{$first.N}}/{{len .L}}", 600,
       "0/600", true},
      {"{{len .L}}", 3, "len of a list read once before its end", false},
      {"{{range .L}}{{break}}{{end}}{{len .L}}", 3, "len of a list read once before its end", false},
      {"{{range .L}}{{end}}{{range .L}}{{end}}", 3, "range over a list read once, again", false},
      {"{{index .L 0}}", 3, "can't index a list read once", false},
      {"{{slice .L 1}}", 3, "can't slice a list read once", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = parse(c.text);
    ASSERT_TRUE(set);
    Page page{Numbers(c.count)};
    std::string out;
    Status st = set->execute("t.html", tpl::view(page), out);
    EXPECT_EQ(st.ok(), c.ok) << (st ? out : st.error());
    if (c.ok) EXPECT_EQ(out, c.want);
    else EXPECT_NE(st.error().find(c.want), std::string::npos) << st.error();
  }
}

// A streamed page counts output and steps from the last record it read: a
// report larger than the limits ends whole, while a template that runs away
// between two records still stops, and says that a limit stopped it.
TEST(TemplateSources, AStreamIsLimitedPerRecord) {
  tpl::Limits tight;
  tight.output = 256;
  tight.steps = 2000;
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // empty: the page ends whole
  };
  const Case cases[] = {
      {"a report of 5000 rows", "<table>{{range .L}}<tr><td>{{.N}}</td></tr>{{end}}</table>{{len .L}}", ""},
      {"a row that runs on", "{{range .L}}{{if eq .N 700}}{{range 1000}}0123456789{{end}}{{end}}{{end}}",
       "output too large"},
      {"a row that loops", "{{range .L}}{{if eq .N 700}}{{range 100000}}{{end}}{{end}}{{end}}", "too many steps"},
      {"a loop before any row", "{{range 100000}}{{end}}{{range .L}}{{end}}", "too many steps"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto set = parse(c.text);
    ASSERT_TRUE(set);
    set->setLimits(tight);
    Page page{Numbers(5000)};
    std::string sent, rest;
    tpl::Stream stream{64, [&](std::string_view part) {
                         sent += part;
                         return true;
                       }};
    Status st = set->stream("t.html", tpl::view(page), rest, stream);
    if (!*c.error) {
      ASSERT_TRUE(st) << st.error();
      EXPECT_GT(sent.size(), 20 * tight.output);
      EXPECT_EQ((sent + rest).substr(sent.size() + rest.size() - 12), "</table>5000");
      EXPECT_EQ(stream.stopped, tpl::Stream::Stop::None);
    } else {
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().find(c.error), std::string::npos) << st.error();
      EXPECT_EQ(stream.stopped, tpl::Stream::Stop::Limit);
    }
  }
  // Rendered whole, the same report is past the limit.
  auto set = parse(cases[0].text);
  set->setLimits(tight);
  Page page{Numbers(5000)};
  std::string out;
  Status st = set->execute("t.html", tpl::view(page), out);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().find("output too large"), std::string::npos) << st.error();
}

// A list of twenty batches is rendered holding a batch or two of its
// records at a time (three while the page keeps one past its row), never
// the whole list.
TEST(TemplateSources, AStreamHoldsBatchesNotTheList) {
  constexpr int64_t kCount = 20 * static_cast<int64_t>(kSourceBatch);
  struct Case {
    const char* text;
    std::string tail;
    int64_t batches;  // held at most
  };
  const Case cases[] = {
      {"<table>{{range .L}}<tr><td>{{.N}}</td></tr>{{end}}</table>{{len .L}}", "</table>" + std::to_string(kCount), 2},
      {"{{$first := 0}}{{range .L}}{{if eq .N 0}}{{$first = .}}{{end}}<p>{{.N}}{{end}}|{{$first.N}}",
       "<p>" + std::to_string(kCount - 1) + "|0", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto set = parse(c.text);
    ASSERT_TRUE(set);
    Live::most = Live::now;
    const int64_t before = Live::now;
    std::string sent, rest;
    {
      Page page{Numbers(kCount)};
      tpl::Stream stream{4096, [&](std::string_view part) {
                           sent += part;
                           return true;
                         }};
      Status st = set->stream("t.html", tpl::view(page), rest, stream);
      ASSERT_TRUE(st) << st.error();
    }
    const std::string out = sent + rest;
    ASSERT_GE(out.size(), c.tail.size());
    EXPECT_EQ(out.substr(out.size() - c.tail.size()), c.tail);
    EXPECT_GE(Live::most - before, static_cast<int64_t>(kSourceBatch));
    EXPECT_LE(Live::most - before, c.batches * static_cast<int64_t>(kSourceBatch)) << "of " << kCount;
    EXPECT_EQ(Live::now, before) << "records left behind";
  }
}

// A stream that fails leaves the page where its last record began, never
// inside a tag (for parts longer than a record), and names what stopped it:
// a source that could not be read, or the template.
TEST(TemplateSources, AFailedStreamIsCutWhereARecordBegan) {
  const std::string text = "<table>{{range .L}}<tr><td title=\"{{if eq .N 400}}{{fail}}{{end}}{{.N}}\">{{.N}}</td></tr>"
                           "{{end}}</table>";
  struct Case {
    const char* name;
    int64_t failAt;  // the source's; else the template fails at 400
    tpl::Stream::Stop stop;
    const char* cause;
    const char* lastRow;
  };
  const Case cases[] = {
      {"the source", 300, tpl::Stream::Stop::Read, "диск", "<tr><td title=\"255\">255</td></tr>"},
      {"the template", -1, tpl::Stream::Stop::Template, "boom", "<tr><td title=\"399\">399</td></tr>"},
  };
  for (const Case& c : cases) {
    for (size_t chunk : {size_t{64}, size_t{100}, size_t{1} << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", parts of " + std::to_string(chunk));
      auto set = parse(text);
      ASSERT_TRUE(set);
      Page page{Numbers(1000, c.failAt)};
      std::string sent, rest;
      tpl::Stream stream{chunk, [&](std::string_view part) {
                           sent += part;
                           return true;
                         }};
      Status st = set->stream("t.html", tpl::view(page), rest, stream);
      ASSERT_FALSE(st);
      EXPECT_EQ(stream.stopped, c.stop);
      EXPECT_NE(stream.cause.find(c.cause), std::string::npos) << stream.cause;
      const std::string page_ = sent + rest;
      const std::string last = c.lastRow;
      ASSERT_GE(page_.size(), last.size());
      EXPECT_EQ(page_.substr(page_.size() - last.size()), last);
    }
  }
}

}  // namespace
