#include "state/record_store.h"

#include "platform/fs.h"
#include "state/local_store.h"

namespace state {

// ---- RecordDb ----

RecordDb::RecordDb(std::unique_ptr<LocalStore> store) : store_(std::move(store)) {}
RecordDb::~RecordDb() = default;

util::Error RecordDb::Open(const std::string& dir, util::Reporter& report, std::unique_ptr<RecordDb>& out) {
  // A damaged store is repaired or moved aside, when it is opened as when a
  // record is read or written: it holds progress only, and a transfer
  // without it starts over.
  std::unique_ptr<LocalStore> store;
  if (util::Error err = LocalStore::Open(dir, report, store)) return err;
  out.reset(new RecordDb(std::move(store)));
  return {};
}

util::Error RecordDb::Get(std::string_view key, std::string& value, bool& found) const {
  return store_->Get(key, value, found);
}

util::Error RecordDb::Put(std::string_view key, std::string_view value) { return store_->Put(key, value); }

util::Error RecordDb::Delete(std::string_view key) { return store_->Delete(key); }

// ---- RecordStore ----

RecordStore::RecordStore(std::string db_dir, const char* wait_message, util::Reporter& report)
    : db_dir_(std::move(db_dir)), wait_message_(wait_message), report_(report) {}

RecordStore::~RecordStore() { Shutdown(); }

void RecordStore::Shutdown() { Drain(false); }

util::Error RecordStore::Init() {
  std::lock_guard<std::mutex> lk(m_);
  if (inited_) return {};
  if (closed_) return util::Error(kStoreClosed);
  std::unique_ptr<RecordDb> db;
  if (util::Error err = RecordDb::Open(db_dir_, report_, db)) {
    report_.Error("open writeleveldb: ", err);
    return err;
  }
  {
    std::unique_lock<std::shared_mutex> dl(db_mu_);
    db_ = std::move(db);
  }
  inited_ = true;
  writer_ = std::thread([this] { BackgroundOp(); });
  return {};
}

util::Error RecordStore::GetInitedWriteDb(RecordDb*& db) {
  db = nullptr;
  {
    std::lock_guard<std::mutex> lk(m_);
    if (db_) {
      db = db_.get();
      return {};
    }
    if (closed_) return util::Error(kStoreClosed);
  }
  // Init logs its own failure; what it left (an open store or none) is
  // judged below.
  (void)Init();
  std::lock_guard<std::mutex> lk(m_);
  if (db_) {
    db = db_.get();
    return {};
  }
  if (closed_) return util::Error(kStoreClosed);
  return util::Error(kNoInitWriteDb);
}

util::Error RecordStore::WithDb(const std::function<util::Error(RecordDb&)>& fn, bool* unavailable) {
  if (unavailable) *unavailable = false;
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) {
    if (unavailable) *unavailable = true;
    return err;
  }
  // Holding the store shared keeps a concurrent close from pulling it away
  // while this operation runs.
  std::shared_lock<std::shared_mutex> dl(db_mu_);
  if (!db_) {
    if (unavailable) *unavailable = true;
    return util::Error(kStoreClosed);
  }
  return fn(*db_);
}

util::Error RecordStore::DeleteRecord(const std::string& key) {
  return WithDb([&](RecordDb& db) { return db.Delete(key); });
}

util::Error RecordStore::QueueDelete(std::string key) {
  Op op;
  op.del = true;
  op.key = std::move(key);
  return Enqueue(std::move(op));
}

util::Error RecordStore::QueueWriteOp(std::function<void()> run) {
  Op op;
  op.run = std::move(run);
  return Enqueue(std::move(op));
}

util::Error RecordStore::Enqueue(Op op) {
  // The writer starts with the store, so an operation is only queued where
  // a writer will carry it out.
  RecordDb* db = nullptr;
  if (util::Error err = GetInitedWriteDb(db)) return err;
  std::unique_lock<std::mutex> q(q_mu_);
  if (std::this_thread::get_id() == writer_id_) {
    // The writer must never wait on a queue that only it empties: what it
    // queues itself is done at once, which is also its place in the order.
    q.unlock();
    if (op.del) return DeleteRecord(op.key);
    op.run();
    return {};
  }
  q_cv_.wait(
      q, [&] { return stopping_ || (op.del ? pending_deletes_ < kDeleteChanSize : pending_writes_ < kWriteChanSize); });
  if (stopping_) return util::Error(kStoreClosed);
  if (op.del) {
    ++pending_deletes_;
  } else {
    ++pending_writes_;
  }
  queue_.push_back(std::move(op));
  ++queued_total_;
  q.unlock();
  q_cv_.notify_all();
  return {};
}

size_t RecordStore::PendingWrites() const {
  std::lock_guard<std::mutex> q(q_mu_);
  return pending_writes_;
}

size_t RecordStore::PendingDeletes() const {
  std::lock_guard<std::mutex> q(q_mu_);
  return pending_deletes_;
}

void RecordStore::WaitIdle() {
  std::unique_lock<std::mutex> q(q_mu_);
  if (std::this_thread::get_id() == writer_id_) return;
  // The pending counts alone drop as soon as the writer takes an item,
  // before that item has reached the store; the writer carries items out
  // in queue order, so the count of finished ones says how far it got.
  const uint64_t target = queued_total_;
  q_cv_.wait(q, [&] { return done_total_ >= target; });
}

void RecordStore::BackgroundOp() {
  {
    std::lock_guard<std::mutex> q(q_mu_);
    writer_id_ = std::this_thread::get_id();
  }
  for (;;) {
    Op op;
    {
      std::unique_lock<std::mutex> q(q_mu_);
      q_cv_.wait(q, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and everything is done
      op = std::move(queue_.front());
      queue_.pop_front();
      if (op.del) {
        --pending_deletes_;
      } else {
        --pending_writes_;
      }
      busy_ = true;
    }
    q_cv_.notify_all();  // a slot is free
    if (op.del) {
      // A deletion that fails leaves an outdated record behind; say so
      // rather than drop it silently.
      if (util::Error err = DeleteRecord(op.key)) report_.Error(err);
    } else {
      op.run();
    }
    {
      std::lock_guard<std::mutex> q(q_mu_);
      busy_ = false;
      ++done_total_;
    }
    q_cv_.notify_all();
  }
}

void RecordStore::WaitBackgroundJobs() { Drain(true); }

void RecordStore::Drain(bool log) {
  std::lock_guard<std::mutex> once(shutdown_mu_);
  {
    // From here on Init opens nothing; the open store stays usable until the
    // queue is drained.
    std::lock_guard<std::mutex> lk(m_);
    closed_ = true;
  }
  {
    std::unique_lock<std::mutex> q(q_mu_);
    if (log && !queue_.empty()) {
      q.unlock();
      report_.Debug(wait_message_);
      q.lock();
    }
    // Waiting on the writer's own progress instead of polling: it wakes us
    // each time it finishes an operation.
    q_cv_.wait(q, [&] { return !writer_.joinable() || (queue_.empty() && !busy_); });
    stopping_ = true;
  }
  q_cv_.notify_all();
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lk(m_);
  std::unique_lock<std::shared_mutex> dl(db_mu_);
  db_.reset();
}

// ---- Encoding helpers ----

namespace {

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// first byte does not begin one (overlong forms, surrogates and code points
// past U+10FFFF are invalid).
size_t ValidUtf8Len(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  if (c < 0x80) return 1;
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  if (b(1) < lo || b(1) > hi) return 0;
  for (size_t i = 2; i < n; ++i) {
    if (b(i) < 0x80 || b(i) > 0xBF) return 0;
  }
  return n;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const size_t n = ValidUtf8Len(s.substr(i));
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    // U+2028 and U+2029 end lines in JavaScript; they are written escaped.
    if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
      out += (static_cast<unsigned char>(s[i + 2]) == 0xA8) ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
}

}  // namespace state
