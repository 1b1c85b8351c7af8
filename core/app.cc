#include "core/app.h"

#include "core/log.h"

bool App::need(Res& res, Req& req, std::string_view key) {
  if (req.user() && req.user()->Can(key)) return true;
  forbidden(res, req);
  return false;
}

void App::forbidden(Res& res, Req& req) {
  res.status = 403;
  render(res, req, "error.html",
         ErrorPage{"Это действие вам не разрешено. Обратитесь к администратору."},
         {.Title = "Нет прав"});
}

void App::fail(Res& res, Req& req, std::string_view op, const Error& e) {
  switch (e.kind) {
    case ErrorKind::Forbidden: return forbidden(res, req);
    case ErrorKind::NotFound:
    case ErrorKind::Invalid:
    case ErrorKind::Conflict: return failPage(res, req, e.message);
    case ErrorKind::Internal:
      if (e.message.empty()) return failPage(res, req, op);
      logLine(op, e.message);
      return failPage(res, req, std::string(op) + ": " + e.message);
  }
}

void App::fillFrame(const Req& req, Frame& frame, const tpl::Fields& page) {
  frame.User = req.user();
  frame.Path = req.path();
  if (frame.User && !page.find("Pref")) frame.Pref = switches(frame.User);
  if (!frame.Section && !page.find("Section")) frame.Section = std::string(sectionName(req.section()));
}

void App::write(Res& res, std::string_view name, const tpl::Val& data) {
  // The page is rendered straight into the answer's body (the engine
  // reserves it once from the template's last size): no copy after.
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "text/html; charset=utf-8");
  res.body.clear();
  if (!tpl) {
    logLine("шаблон", name, "шаблоны не загружены");
  } else if (Status st = tpl->execute(name, data, res.body); !st) {
    logLine("шаблон", name, st.error());
  }
}

void App::StreamedData::own(const Req& req) {
  if (req.user()) user = *req.user();
  frame.User = user ? &*user : nullptr;
  path = req.path();
  frame.Path = path;
}

namespace {

// The last words of a streamed page that had to stop ("streamCut" in
// layout.html): why, as the template names it, and the cause.
struct StreamCut {
  std::string_view Why;
  std::string_view Cause;
};
TPL_FIELDS(StreamCut, Why, Cause)

std::string_view whyCut(tpl::Stream::Stop stop) {
  switch (stop) {
    case tpl::Stream::Stop::Read: return "read";
    case tpl::Stream::Stop::Limit: return "limit";
    default: return "template";
  }
}

}  // namespace

void App::send(Res& res, std::string_view name, std::shared_ptr<const StreamedData> data) {
  res.headers.erase("Content-Type");
  res.body.clear();
  // Held while the answer goes out: a slow reader keeps its rows, its
  // reader and its part in memory that long. Past the budget the page is
  // not begun.
  auto taken = RequestMemory::tryTake(RequestMemory::kStreamed);
  if (!taken) {
    res.status = 503;
    res.set_header("Retry-After", "5");
    res.set_content("503 Service Unavailable\n", "text/plain; charset=utf-8");
    return;
  }
  auto held = std::make_shared<RequestMemory::Hold>(std::move(*taken));
  // Called once, after the handler: the whole page goes out in this call.
  // Nothing may escape it: the library runs it outside every handler's guard.
  auto provider = [this, name = std::string(name), data = std::move(data), held = std::move(held)](
                      size_t, httplib::DataSink& sink) -> bool {
    try {
      std::string out;
      tpl::Stream stream{streamPart, [&](std::string_view part) { return sink.write(part.data(), part.size()); }};
      if (!tpl) {
        logLine("шаблон", name, "шаблоны не загружены");
      } else if (Status st = tpl->stream(name, data->val(), out, stream); !st) {
        if (stream.stopped == tpl::Stream::Stop::Gone) return false;
        // The answer has begun as a success: its end says that it stopped, and why.
        logLine("отчёт прерван:", name, st.error());
        StreamCut cut{whyCut(stream.stopped), stream.cause};
        if (Status tail = tpl->execute("streamCut", tpl::view(cut), out); !tail) {
          logLine("шаблон", "streamCut", tail.error());
        }
      }
      if (!out.empty() && !sink.write(out.data(), out.size())) return false;
    } catch (const std::exception& e) {
      logLine("шаблон", name, e.what());
      return false;
    }
    sink.done();
    return true;
  };
  res.set_chunked_content_provider("text/html; charset=utf-8", std::move(provider));
}

void App::failPage(Res& res, Req& req, std::string_view message) {
  res.status = 400;
  render(res, req, "error.html", ErrorPage{message}, {.Title = "Ошибка"});
}

Error inOp(std::string_view op, const Error& e) {
  return e.is(ErrorKind::Internal) ? e : e.wrap(op);
}

void addPages(App& app, Router& r, std::initializer_list<PageRoute> rows) {
  for (const PageRoute& row : rows) {
    std::function<bool(Req&, Res&)> admit;
    if (row.admit) admit = [&app, gate = row.admit](Req& req, Res& res) { return gate(app, req, res); };
    r.handle(row.pattern, page(app, row.handler),
             {row.section, row.right ? row.right : "", row.kind, row.access, row.body, std::move(admit)});
  }
}
