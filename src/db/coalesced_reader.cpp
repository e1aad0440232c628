#include "db/coalesced_reader.h"

#include <algorithm>
#include <bit>
#include <coroutine>
#include <exception>
#include <optional>

namespace ht::db {

// One reader's place in a batch; it lives in the reader's frame until the batch resumes it.
struct CoalescedReader::Read {
  int64_t key = 0;
  std::optional<Context::Clock::time_point> deadline;
  std::coroutine_handle<> h;
  std::optional<Result<Row>> result;
};

// Touched only on its loop's thread, except `closed`, which is read and set under the reader's mutex.
struct CoalescedReader::Batch {
  // Room for the readers a busy loop gathers in a turn, so the list does not grow read by read.
  static constexpr size_t kFirstRoom = 16;
  std::vector<Read*> reads;
  bool closed = false;  // its flush has started, or it is full
};

CoalescedReader::CoalescedReader(std::shared_ptr<DB> db, std::string select) : db_(std::move(db)) {
  for (size_t n = 1; n <= kMaxKeys; n *= 2) {
    std::string sql = select + " (?";
    for (size_t i = 1; i < n; i++) sql += ", ?";
    sql += ")";
    sqls_.push_back(std::move(sql));
  }
}

const std::string& CoalescedReader::sqlFor(size_t n) const {
  return sqls_[static_cast<size_t>(std::bit_width(std::bit_ceil(n)) - 1)];
}

CoalescedReader::Counts CoalescedReader::Stats() {
  std::lock_guard<std::mutex> lock(mu_);
  return counts_;
}

// Suspends the reader into its loop's open batch, opening one (and posting its flush) when there
// is none.
class CoalescedReader::Join {
 public:
  Join(CoalescedReader& r, Loop& loop, Read& read) : r_(r), loop_(loop), read_(read) {}
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> h) {
    read_.h = h;
    std::shared_ptr<Batch> fresh;
    {
      std::lock_guard<std::mutex> lock(r_.mu_);
      auto slot = std::find_if(r_.open_.begin(), r_.open_.end(), [&](const auto& e) { return e.first == &loop_; });
      std::shared_ptr<Batch> b = slot == r_.open_.end() ? nullptr : slot->second.lock();
      if (b && !b->closed) {
        b->reads.push_back(&read_);
        if (b->reads.size() == kMaxKeys) b->closed = true;
        return;
      }
      fresh = std::make_shared<Batch>();
      fresh->reads.reserve(Batch::kFirstRoom);
      fresh->reads.push_back(&read_);
      if (slot != r_.open_.end()) {
        slot->second = fresh;
      } else {
        // Loops that ended leave expired entries; drop them as new loops come.
        std::erase_if(r_.open_, [](const auto& e) { return e.second.expired(); });
        r_.open_.emplace_back(&loop_, fresh);
      }
    }
    // Runs once the loop has run what was ready before it: the readers those resume join in.
    CoalescedReader* self = &r_;
    loop_.Post([self, fresh] {
      {
        std::lock_guard<std::mutex> lock(self->mu_);
        fresh->closed = true;
      }
      Spawn(self->flush(fresh), [] {}, [](std::exception_ptr) {});
    });
  }
  void await_resume() const noexcept {}

 private:
  CoalescedReader& r_;
  Loop& loop_;
  Read& read_;
};

Task<Result<Row>> CoalescedReader::ReadAsync(Context ctx, int64_t key) {
  if (auto err = ctx.Err()) co_return err;
  Loop* loop = CurrentLoop();
  if (!loop || !loop->Reactive()) co_return co_await readAlone(ctx, key);
  Read me;
  me.key = key;
  me.deadline = ctx.Deadline();
  // A batch cut short by an earlier reader's deadline leaves us without a result: read again.
  for (;;) {
    co_await Join(*this, *loop, me);
    if (me.result) break;
    if (auto err = ctx.Err()) co_return err;
  }
  co_return std::move(*me.result);
}

namespace {

// The row without its first (key) column.
Row withoutKey(const Row& full, const std::shared_ptr<const std::vector<std::string>>& names) {
  Row r;
  auto& cells = r.mutableCells();
  cells.reserve(full.size() - 1);
  for (size_t i = 1; i < full.size(); i++) cells.push_back(full.cell(i));
  r.setColumns(names);
  return r;
}

std::shared_ptr<const std::vector<std::string>> namesWithoutKey(const Rows& rows) {
  const auto& all = rows.Columns();
  return std::make_shared<const std::vector<std::string>>(all.begin() + (all.empty() ? 0 : 1), all.end());
}

// Whether names are rows' column names without the key's.
bool sameNamesWithoutKey(const std::vector<std::string>& names, const Rows& rows) {
  const auto& all = rows.Columns();
  return !all.empty() && all.size() - 1 == names.size() &&
         std::equal(names.begin(), names.end(), all.begin() + 1);
}

}  // namespace

Task<Result<Row>> CoalescedReader::readAlone(Context ctx, int64_t key) {
  auto rows = co_await db_->QueryAsync(ctx, sqlFor(1), key);
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.statements++;
    counts_.reads++;
  }
  if (!rows.ok()) co_return rows.error();
  if (rows->empty()) co_return ErrNoRows;
  co_return withoutKey((*rows)[0], namesWithoutKey(*rows));
}

Task<void> CoalescedReader::flush(std::shared_ptr<Batch> b) {
  std::vector<Arg> args;
  std::optional<Context::Clock::time_point> earliest;
  for (Read* r : b->reads) {
    args.emplace_back(r->key);
    if (r->deadline && (!earliest || *r->deadline < *earliest)) earliest = r->deadline;
  }
  const std::string& sql = sqlFor(args.size());
  while (args.size() < std::bit_ceil(b->reads.size())) args.push_back(args.back());
  // The statement must end before any of its readers has to answer.
  const Context ctx = Context::Root(earliest);

  std::optional<Result<Rows>> rows;
  try {
    rows.emplace(co_await db_->QueryAsync(ctx, sql, std::move(args)));
  } catch (const std::exception& e) {
    // Its readers wait on this batch: they get the failure rather than wait forever.
    rows.emplace(NewError(std::string("db: coalesced read failed: ") + e.what()));
  } catch (...) {
    rows.emplace(NewError("db: coalesced read failed: unknown exception"));
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.statements++;
    counts_.reads += b->reads.size();
  }

  if (rows->ok()) {
    const Rows& found = **rows;
    // Every batch reads the same columns: their names are made once and shared by all rows.
    std::shared_ptr<const std::vector<std::string>> names;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!names_ || !sameNamesWithoutKey(*names_, found)) names_ = namesWithoutKey(found);
      names = names_;
    }
    std::vector<int64_t> keys;
    keys.reserve(found.size());
    for (const Row& row : found) keys.push_back(row.Int(0));
    for (Read* r : b->reads) {
      auto hit = std::find(keys.begin(), keys.end(), r->key);
      if (hit == keys.end()) {
        r->result.emplace(ErrNoRows);
      } else {
        r->result.emplace(withoutKey(found[static_cast<size_t>(hit - keys.begin())], names));
      }
    }
  } else {
    // A statement cut off at the earliest reader's deadline failed that reader, not the others:
    // a reader with time left gets no result and reads again, in its loop's next batch.
    const bool cut = earliest && Context::Clock::now() >= *earliest;
    for (Read* r : b->reads) {
      if (cut && (!r->deadline || *r->deadline > *earliest)) continue;
      r->result.emplace(rows->error());
    }
  }
  // A resumed reader may end and free its Read: take the handles first.
  std::vector<std::coroutine_handle<>> handles;
  handles.reserve(b->reads.size());
  for (Read* r : b->reads) handles.push_back(r->h);
  b->reads.clear();
  for (auto h : handles) h.resume();
}

}  // namespace ht::db
