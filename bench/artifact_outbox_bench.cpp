// The artifact outbox on disk: one hold of a small page publish against
// writing, syncing and renaming the same two files with plain POSIX calls
// (the floor), and loading a folder of 50 held items the way a daemon does
// at start. Prints each side and the ratio (targets: a hold within 1.3x the
// floor; 50 records loaded in under 50 ms).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "artifact_outbox/outbox.h"
#include "artifact_outbox/store.h"
#include "base/encoding.h"
#include "base/json.h"
#include "support/test_client.h"
#include "file_timing.h"

using namespace qm;
using namespace qm::artifact_outbox;
using bench::median_ms;
using bench::write_fsync_rename;
using Clock = std::chrono::steady_clock;

namespace {

// A publish of one 8 KiB page, as `dev artifact publish` sends it.
Json page_publish(int n) {
  const std::string page = "<!doctype html><title>Report</title>" + std::string(8192, 'p');
  return Json{{"action", "coordination"},
              {"method", "artifact.publish"},
              {"terminal_id", "7c0d8a4e-2b1f-4c3d-9e8f-0a1b2c3d4e5f"},
              {"worktree_path", "/home/dev/src/project"},
              {"request_id", "caller-request"},
              {"params",
               {{"path", "report-" + std::to_string(n)},
                {"relative_path", ".quillmoret/artifacts/report-" + std::to_string(n)},
                {"source_path", "/home/dev/src/project/.quillmoret/artifacts/report-" + std::to_string(n)},
                {"title", "Nightly report"},
                {"files", Json::array({{{"path", "index.html"}, {"content_base64", encode_base64(page)}}})}}}};
}

double elapsed_ms(Clock::time_point since) {
  return std::chrono::duration<double, std::milli>(Clock::now() - since).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  // The outbox logs every hold; the figures go to standard output.
  const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(devnull, 2);
  test::TempDir tmp("qmobb");
  const RpcError fallback = new_rpc_error(-32005, "offline");

  // Holds and floor rounds take turns, so a change of load meets both.
  auto outbox = new_artifact_outbox(tmp.path() + "/outbox");
  const std::string floor_dir = tmp.path() + "/floor";
  ::mkdir(floor_dir.c_str(), 0700);
  const int rounds = 101;
  std::vector<double> holds, floors;
  size_t request_size = 0, record_size = 0;
  for (int i = 0; i < rounds; ++i) {
    const Json envelope = page_publish(i);
    auto start = Clock::now();
    const RpcResult held = hold_request_in_outbox(*outbox, "app-1", envelope, fallback);
    holds.push_back(elapsed_ms(start));
    if (!held.ok()) {
      std::printf("hold failed: %s\n", held.error().data.value_or(held.error().message).c_str());
      return 1;
    }
    OutboxRecord record;
    {
      std::lock_guard<std::mutex> guard(outbox->held_lock);
      record = outbox->held->back();
    }
    const std::string request = test::slurp(outbox_request_path(outbox->outbox_dir, record.id));
    const std::string record_text = encode_outbox_record(record);
    request_size = request.size();
    record_size = record_text.size();
    drop_outbox_item(*outbox, record.id);  // the next hold is a new item again

    const std::string id = new_uuid_v4();
    start = Clock::now();
    write_fsync_rename(floor_dir + "/" + id + ".request.json", request);
    write_fsync_rename(floor_dir + "/" + id + ".json", record_text);
    floors.push_back(elapsed_ms(start));
    ::unlink((floor_dir + "/" + id + ".request.json").c_str());
    ::unlink((floor_dir + "/" + id + ".json").c_str());
  }
  const double hold = median(holds), hold_floor = median(floors);

  // 50 held items, loaded by a fresh outbox on its first use.
  const std::string full_dir = tmp.path() + "/full";
  {
    auto filling = new_artifact_outbox(full_dir);
    for (int i = 0; i < 50; ++i) hold_request_in_outbox(*filling, "app-" + std::to_string(i % 3), page_publish(i), fallback);
  }
  size_t loaded = 0;
  const double load = median_ms(31, [&] {
    auto fresh = new_artifact_outbox(full_dir);
    holds_order_group(*fresh, "[]");
    loaded = fresh->held->size();
  });

  std::printf("hold of a page publish (%zu-byte request, %zu-byte record), median of %d\n", request_size, record_size,
              rounds);
  std::printf("hold:  %.3f ms   write+fsync+rename of both files (floor): %.3f ms   ratio %.2fx (target <= 1.3x)\n",
              hold, hold_floor, hold / hold_floor);
  std::printf("load of %zu held items at start: %.3f ms (target < 50 ms)\n", loaded, load);
  return loaded == 50 ? 0 : 1;
}
