// screenshot, snapshot, frame, zoom, view, artifacts and proof.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

#include "base/encoding.h"
#include "base/log.h"
#include "base/paths.h"
#include "computer_host/backend/open_backend.h"
#include "computer_host/capture.h"
#include "computer_host/native/desktop_driver.h"
#include "computer_host/native/native_session.h"
#include "computer_host/rfb/png.h"
#include "computer_host/verbs.h"
#include "computer_host/viewer/grants.h"

namespace qm::computer {

namespace {

constexpr const char* kExportRefused = "Cannot export screenshot (existing files are preserved): ";

// Where an agent's NEW_OUTPUT_PATH goes: absolute as given, relative joined
// to the worktree root and kept inside it.
std::variant<std::string, std::string> export_target(const std::string& word, const std::string& root) {
  // Both alternatives of the variant are std::string, so the index alone tells a path (0) from a
  // refusal (1), and each value has to be built with in_place_index.
  auto refuse = [](std::string text) { return std::variant<std::string, std::string>(std::in_place_index<1>, text); };
  if (word.starts_with("/")) return std::variant<std::string, std::string>(std::in_place_index<0>, word);
  const std::string target = join_path(root, word);
  // The parent is resolved rather than the file, because realpath fails on a path that does not
  // exist yet. Resolving follows symbolic links and "..": with root /w, the word ../x gives the
  // folder / and is refused below. A missing parent folder is refused here. The result is compared
  // with root as text, so root has to be a resolved path already.
  char* real = ::realpath(parent_path(target).c_str(), nullptr);
  if (!real) return refuse(kExportRefused + os_error_text(errno));
  const std::string folder(real);
  std::free(real);
  // The added slash matters: with root /work/a, the folder /work/ab shares the leading text but
  // lies outside.
  if (folder != root && !folder.starts_with(root + "/")) return refuse(std::string(kExportRefused) + "the path leaves the worktree");
  return std::variant<std::string, std::string>(std::in_place_index<0>, target);
}

}  // namespace

std::optional<std::string> export_screenshot_file(const std::string& path, const std::string& png) {
  // O_CREAT with O_EXCL is what preserves existing files: a path already taken, even by a symbolic
  // link, fails with EEXIST. This branch returns without an unlink, so it leaves that file alone.
  // Mode 0600 gives access to the owner alone.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return kExportRefused + os_error_text(errno);
  size_t done = 0;
  while (done < png.size()) {
    ssize_t n = ::write(fd, png.data() + done, png.size() - done);
    // A write may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call
    // that wrote nothing is repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // The error is saved first because close and unlink may change errno. A write that returns 0
      // sets no errno, so EIO stands for it and the loop cannot spin.
      const int e = n < 0 ? errno : EIO;
      ::close(fd);
      ::unlink(path.c_str());
      return os_error_text(e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write as late as close, so success waits for its result.
  if (::close(fd) != 0) {
    const int e = errno;
    ::unlink(path.c_str());
    return os_error_text(e);
  }
  return std::nullopt;
}

namespace {

// What the snapshot verb adds: the driver's accessibility tree of the target
// window (or of the whole screen) on a native session; on an RFB screen a
// note that only coordinates exist.
JsonOutcome accessibility_snapshot(Computer& c) {
  NativeSession* native = as_native_session(c.live.get());
  if (!native) {
    Json value = Json::object();
    value["accessibility"] = false;
    value["message"] = "Use screenshot coordinates for this VNC session";
    return value;
  }
  DriverOutcome reply;
  // A window target asks for that window's state, and any other target for the whole tree. The
  // driver's image is left out because screenshot_verb has already taken one.
  if (const auto* w = std::get_if<DriverWindow>(&native->target)) {
    Json args = Json::object();
    args["pid"] = w->pid;
    args["window_id"] = w->window_id;
    args["include_screenshot"] = false;
    reply = call_native_tool(*native, "get_window_state", std::move(args));
  } else {
    reply = call_native_tool(*native, "get_accessibility_tree", Json::object());
  }
  if (auto* e = std::get_if<std::string>(&reply)) return *e;
  return unwrap_driver_result(std::get<Json>(reply));
}

// screenshot and snapshot; `snapshot` is added before the artifact.
JsonOutcome screenshot_verb(VerbCall& call, bool snapshot) {
  Computer& c = call.computer();
  // The export path is checked before the capture, so a refused path costs no screenshot and
  // leaves no artifact. The file is written last, so when that write fails the verb returns an
  // error although the artifact is already stored.
  const bool exporting = !call.command.positional.empty();
  if (exporting && call.from_viewer()) return std::string("A viewer cannot export a screenshot to a path");
  std::string target;
  if (exporting) {
    auto t = export_target(call.command.positional[0], call.worktree_root);
    if (t.index() == 1) return std::get<1>(t);
    target = std::get<0>(t);
  }
  if (auto failed = take_computer_screenshot(c)) return *failed;
  const std::string png = c.frame_png;
  // Built before the artifact exists, so its list does not hold it yet.
  Json out = computer_status_json(c, call.now);
  if (snapshot) {
    auto value = accessibility_snapshot(c);
    if (auto* failed = std::get_if<std::string>(&value)) return *failed;
    out["snapshot"] = std::get<Json>(std::move(value));
  }
  auto artifact = add_computer_artifact(c, "screenshot", "png", png, call.now);
  if (auto* failed = std::get_if<std::string>(&artifact)) return *failed;
  out["artifact"] = std::get<Json>(std::move(artifact));
  if (exporting) {
    if (auto failed = export_screenshot_file(target, c.frame_png)) return *failed;
    out["exported_path"] = target;
  }
  return out;
}

// from_chars skips no blanks, takes no sign for an unsigned type and reports overflow in ec, and
// the test of `end` rejects trailing text. So "12" parses, while "", "-1", "12px" and "4294967296"
// give nullopt.
std::optional<uint32_t> parse_u32(const std::string& word) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), v);
  if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
  return v;
}

}  // namespace

JsonOutcome verb_screenshot(VerbCall& call) { return screenshot_verb(call, false); }
JsonOutcome verb_snapshot(VerbCall& call) { return screenshot_verb(call, true); }

JsonOutcome verb_frame(VerbCall& call) {
  Computer& c = call.computer();
  // A native computer is not captured here, so its reply is made from whatever frame is stored,
  // even an empty one.
  if (c.frame_png.empty() && c.live && c.backend != "native") {
    if (auto failed = take_computer_screenshot(c)) return *failed;
  }
  Json out = computer_status_json(c, call.now);
  // The text is encoded again only when the PNG differs from the one it was made from. A new
  // string is allocated instead of changing the old one, since a viewer may still hold the earlier
  // pointer.
  if (!c.frame_base64 || c.frame_base64_source != c.frame_png) {
    c.frame_base64 = std::make_shared<const std::string>(encode_base64(c.frame_png));
    c.frame_base64_source = c.frame_png;
  }
  // A viewer with a frame_image slot gets the shared text by pointer, which saves copying it into
  // the JSON; other callers get that copy.
  if (call.viewer && call.viewer->frame_image) {
    *call.viewer->frame_image = c.frame_base64;
    out["image"] = "";
  } else {
    out["image"] = *c.frame_base64;
  }
  return out;
}

JsonOutcome verb_zoom(VerbCall& call) {
  Computer& c = call.computer();
  const auto& words = call.command.positional;
  std::optional<uint32_t> n[4];
  bool ok = words.size() == 4;
  // Testing `ok` in the loop condition stops at the first bad word and, with a wrong word count,
  // keeps words[i] from being read at all.
  for (size_t i = 0; ok && i < 4; ++i) ok = (n[i] = parse_u32(words[i])).has_value();
  if (!ok) return std::string("zoom needs X Y WIDTH HEIGHT");
  // The values are widened to 64 bits so that the sums below cannot wrap: x = 4294967295 with w =
  // 1 gives 4294967296 and is refused, where 32-bit arithmetic would give 0 and pass.
  const uint64_t x = *n[0], y = *n[1], w = *n[2], h = *n[3];
  // The crop comes from a new capture, not from the frame stored earlier, so the limits are those
  // of the image decoded here.
  if (auto failed = take_computer_screenshot(c)) return *failed;
  DecodedFrame frame;
  if (auto failed = decode_frame_png(c.frame_png, &frame)) return *failed;
  // A crop may touch the edge: on a frame 1280 wide, x = 1180 with w = 100 passes and x = 1181
  // does not.
  if (w == 0 || h == 0 || x + w > frame.width || y + h > frame.height) return std::string("Crop is outside screenshot");
  std::string png;
  const auto rgb = frame_region_rgb(frame, static_cast<uint32_t>(x), static_cast<uint32_t>(y),
                                    static_cast<uint32_t>(w), static_cast<uint32_t>(h));
  if (auto failed = encode_frame_png(static_cast<uint32_t>(w), static_cast<uint32_t>(h), rgb, &png)) return *failed;
  Json out = computer_status_json(c, call.now);
  auto artifact = add_computer_artifact(c, "screenshot", "png", png, call.now);
  if (auto* failed = std::get_if<std::string>(&artifact)) return *failed;
  out["artifact"] = std::get<Json>(std::move(artifact));
  Json crop = Json::object();
  crop["x"] = x;
  crop["y"] = y;
  crop["width"] = w;
  crop["height"] = h;
  // The artifact has the crop's own size in pixels, w by h, hence a scale of 1.
  crop["scale"] = 1;
  out["crop"] = std::move(crop);
  return out;
}

JsonOutcome verb_view(VerbCall& call) {
  Computer& c = call.computer();
  Json out = computer_status_json(c, call.now);
  auto grant = issue_computer_viewer_token(call.state, c.computer_id, call.worktree_root);
  if (auto* failed = std::get_if<std::string>(&grant)) return *failed;
  out["viewer"] = std::get<Json>(std::move(grant));
  return out;
}

JsonOutcome verb_artifacts(VerbCall& call) {
  Json list = Json::array();
  for (const auto& a : call.computer().artifacts) list.push_back(a);
  Json out = Json::object();
  out["artifacts"] = std::move(list);
  return out;
}

JsonOutcome verb_proof(VerbCall& call) {
  Computer& c = call.computer();
  if (!call.command.positional.empty()) {
    return std::string("proof captures current evidence; run commands with launch, then verify and call proof");
  }
  if (auto failed = take_computer_screenshot(c)) return *failed;
  const std::string png = c.frame_png;
  auto shot = add_computer_artifact(c, "screenshot", "png", png, call.now);
  if (auto* failed = std::get_if<std::string>(&shot)) return *failed;
  Json proof = Json::object();
  // Unlike in screenshot_verb, the status is built after the screenshot artifact was added, so the
  // proof's status can already list it.
  proof["computer"] = computer_status_json(c, call.now);
  proof["screenshot"] = std::get<Json>(std::move(shot));
  Json actions = Json::array();
  for (const auto& a : c.action_log) actions.push_back(a);
  proof["actions"] = std::move(actions);
  // Two frames a second corresponds to kRecordingFrameInterval (500 ms). The number is written out
  // here, so it has to be changed together with that interval.
  proof["recording_fps"] = 2;
  // By default dump throws on invalid UTF-8. The replace handler puts U+FFFD there instead, so a
  // bad byte in a logged action cannot stop the proof.
  const std::string document = proof.dump(2, ' ', false, Json::error_handler_t::replace);
  return add_computer_artifact(c, "proof", "json", document, call.now);
}

}  // namespace qm::computer
