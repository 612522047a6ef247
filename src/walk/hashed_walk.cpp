#include "walk/hashed_walk.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include "etag/etag.h"
#include "platform/fs.h"
#include "walk/walk.h"

namespace transfer {

struct HashedWalk::Item {
  FileEntry entry;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;  // protected by mu: entry is final

  void Finish() {
    std::lock_guard<std::mutex> lk(mu);
    done = true;
    cv.notify_all();
  }
};

HashedWalk::HashedWalk(std::string root, bool followsym, util::Reporter& report)
    : root_(std::move(root)), followsym_(followsym), report_(report), order_(kHashLookAhead), to_hash_(kHashLookAhead),
      pool_(std::make_unique<util::TaskPool>()) {
  const unsigned hashers = std::max(2u, std::thread::hardware_concurrency());
  pool_->Run([this] { Walk(); });
  for (unsigned i = 0; i < hashers; ++i) pool_->Run([this] { Hash(); });
}

HashedWalk::~HashedWalk() { Stop(); }

// Each file goes to the consumer's queue first, then to the hashers: every
// item a consumer waits for has been or is about to be given to a hasher.
void HashedWalk::Walk() {
  WalkFiles(
      root_, followsym_,
      [this](const std::string& path) -> util::Error {
        if (stopped_.load()) return util::Error::Interrupted("walk stopped");
        auto item = std::make_shared<Item>();
        item->entry.file_path = path;
        if (!order_.Send(item)) return util::Error::Interrupted("walk stopped");
        if (!to_hash_.Send(item)) {
          item->entry.err = util::Error::Interrupted("walk stopped");
          item->Finish();
          return util::Error::Interrupted("walk stopped");
        }
        return {};
      },
      [this](const std::string& path, const util::Error& err) {
        auto item = std::make_shared<Item>();
        item->entry.file_path = path;
        item->entry.err = err;
        item->entry.unreadable = true;
        item->done = true;
        (void)order_.Send(std::move(item));
      },
      report_);
  order_.Close();
  to_hash_.Close();
}

// Size and time come from the file as it was opened for hashing, so they
// describe the content the ETag was computed over.
void HashedWalk::Hash() {
  while (std::optional<std::shared_ptr<Item>> got = to_hash_.Recv()) {
    Item& item = **got;
    FileEntry& e = item.entry;
    if (stopped_.load()) {
      e.err = util::Error::Interrupted("walk stopped");
    } else {
      platform::FileStatus st;
      e.err = EtagWithStatus(e.file_path, e.etag, st, report_);
      e.file_size = st.size;
      e.modify_time = st.mtime;
      e.modify_nanos = st.mtime_nsec;
    }
    item.Finish();
  }
}

bool HashedWalk::Next(FileEntry& out) {
  if (stopped_.load()) return false;
  std::optional<std::shared_ptr<Item>> got = order_.Recv();
  if (!got) return false;
  Item& item = **got;
  {
    std::unique_lock<std::mutex> lk(item.mu);
    item.cv.wait(lk, [&item] { return item.done; });
  }
  if (stopped_.load()) return false;
  out = std::move(item.entry);
  return true;
}

void HashedWalk::Stop() {
  if (!pool_) return;
  stopped_.store(true);
  order_.Close();
  to_hash_.Close();
  pool_.reset();  // waits for the walker and the hashers
}

}  // namespace transfer
