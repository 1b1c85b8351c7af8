// Lists a streamed page ranges over once (tpl::Source), made a batch at a
// time while the page renders: a report of a million rows holds one batch
// of them, never all.
//
// RowSource reads the rows of a statement from the calling thread's reader:
//
//   struct MinostFold {                 // a row into a record, or left out
//     bool operator()(const db::Row& r, minRow& out);
//     WideSum retail;                   // running figures the page reads after the rows
//   };
//   RowSource<minRow, MinostFold> List;  // a field of the streamed page
//   if (Status st = page.List.open(app.db, kMinostQuery, {…}); !st) return app.fail(…);
//   app.stream(res, req, "minost.html", std::move(page), …);
//
// The page moves into the answer and is rendered on the request's own
// thread, whose reader the statement holds until its last row (db::Cursor).
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "core/db.h"
#include "core/result.h"
#include "core/tpl/value.h"

// Records a source makes at a time.
inline constexpr size_t kSourceBatch = 256;

// A source of records made in batches by `fill`.
template <tpl::Record T>
class BatchSource : public tpl::Source {
 protected:
  // Fills the front of `rows` (kSourceBatch records made before, to be
  // written over) and gives how many it filled; fewer than asked only at
  // the end, and 0 there.
  virtual Result<size_t> fill(std::vector<T>& rows) = 0;

  // Fills the first batch now: a failure then is the handler's to answer.
  Status start() { return refill(); }

 private:
  Result<bool> fetch(tpl::Val& out) final {
    if (at_ == held_ && !ended_) TRY(refill());
    if (at_ == held_) return false;
    // Each element keeps its batch: a value a page keeps past its row
    // stays valid, and a batch so kept is not filled again.
    out = tpl::Val::record(&(*batch_)[at_++], tpl::fieldsOf<T>()).keep(batch_);
    return true;
  }

  Status refill() {
    at_ = held_ = 0;
    if (!batch_ || batch_.use_count() > 1) batch_ = std::make_shared<std::vector<T>>(kSourceBatch);
    held_ = TRY(fill(*batch_));
    ended_ = held_ < kSourceBatch;
    return {};
  }

  std::shared_ptr<std::vector<T>> batch_;
  size_t held_ = 0;  // records of the batch filled
  size_t at_ = 0;    // the next one to hand out
  bool ended_ = false;
};

// The rows of a statement. `Fold` turns a row into the next record
// (`bool fold(const db::Row&, T&)`, false to leave the row out) and may keep
// figures of the rows it has seen.
template <tpl::Record T, class Fold>
class RowSource final : public BatchSource<T> {
 public:
  explicit RowSource(Fold fold = {}) : fold_(std::move(fold)) {}

  // Starts the statement and reads its first batch, so that a statement
  // that cannot run fails here, while the handler can still answer.
  Status open(db::DB& db, std::string_view sql, db::Args args) {
    cursor_ = TRY(db.cursor(sql, std::move(args)));
    return this->start();
  }

  // The figures of the rows read so far: all of them once the page has
  // ranged over the list.
  const Fold& fold() const { return fold_; }

 private:
  Result<size_t> fill(std::vector<T>& rows) override {
    size_t n = 0;
    while (n < rows.size() && TRY(cursor_.next())) {
      if (fold_(cursor_.row(), rows[n])) ++n;
    }
    return n;
  }

  Fold fold_;
  db::Cursor cursor_;
};
