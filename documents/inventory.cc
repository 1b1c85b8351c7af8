#include "documents/inventory.h"

// Counting is not there yet: the inventory page answers as a plain failure
// so that no inventory can be posted or cancelled half-way.
namespace {
constexpr const char* kNotYet = "инвентаризация пока недоступна";
}

void invForm(App& app, Req& req, Res& res, Doc&) { app.fail(res, req, kNotYet); }

void invPost(App& app, Req& req, Res& res, const Doc&) { app.fail(res, req, kNotYet); }

Status invCancelLinked(db::Tx&, int64_t, int64_t) { return Error::invalid(kNotYet); }
