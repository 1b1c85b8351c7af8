#include "documents/posting.h"

Result<Goods> kitOf(db::Execer& ex, int64_t docID) {
  (void)ex;
  (void)docID;
  return Error::notFound("комплект не найден");
}

Status unpackKit(App& app, const Goods& kit) {
  (void)app;
  (void)kit;
  return Error::internal("not built yet");
}

void docPost(App& app, Req& req, Res& res) { app.fail(res, req, "Проведение"); }
void docCancel(App& app, Req& req, Res& res) { app.fail(res, req, "Отмена"); }
void goodsUnpack(App& app, Req& req, Res& res) { app.fail(res, req, "Разобрать"); }
