/*
 * Reads and writes the JSON manifest of a generation. `decode` works in two passes: the first
 * checks presence and type and reports a text failure naming the offending key, the second checks
 * the values and reports invalidManifest. A manifest that comes out of `decode` therefore lists
 * exactly the required files, each with a positive size and a well-formed digest. `encode` builds
 * its output by hand, so that equal manifests give equal bytes.
 */
#include "runtime_launcher/runtime_manifest.h"

#include <cstdio>

#include "base/json.h"
#include "runtime_launcher/release_feed.h"

namespace qm::runtime_launcher {

namespace {

constexpr int64_t kSchemaVersion = 2;

std::string missing(std::string_view key) {
  return "The data couldn't be read because the key \"" + std::string(key) + "\" is missing.";
}
std::string mistyped(std::string_view key) {
  return "The data couldn't be read because \"" + std::string(key) + "\" is not of the expected type.";
}

// A JSON string with "/" escaped as "\/" and every control character escaped.
std::string escaped_json_string(std::string_view text) {
  std::string out = "\"";
  // Unsigned, because as a signed char the bytes of a UTF-8 sequence would be negative and pass
  // for control characters below 0x20.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

// Accepts whole numbers that fit int64_t. A fraction such as 1.5, a string or a boolean is
// refused, and `out` is then left alone.
bool signed_integer(const Json& value, int64_t* out) {
  if (value.is_number_unsigned()) {
    // The unsigned case comes first because is_number_integer is true for it as well, and a value
    // above INT64_MAX would turn negative in the cast: 9223372036854775808 is refused here.
    if (value.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return false;
    *out = static_cast<int64_t>(value.get<uint64_t>());
    return true;
  }
  if (value.is_number_integer()) {
    *out = value.get<int64_t>();
    return true;
  }
  return false;
}

}  // namespace

const std::set<std::string>& QuillmoretRuntimeManifest::requiredFiles() {
  static const std::set<std::string> files = {"bin/quillmoret", "bin/quillmoret-code-mode-host"};
  return files;
}

RuntimeResult<QuillmoretRuntimeManifest> QuillmoretRuntimeManifest::decode(std::string_view bytes) {
  using Result = RuntimeResult<QuillmoretRuntimeManifest>;
  auto failed = [](std::string text) { return Result(RuntimeFailure(TextFailure{std::move(text)})); };
  auto invalid = [] { return Result(RuntimeFailure(QuillmoretRuntimeError::invalidManifest())); };
  std::string error;
  auto document = parse_json_strict(bytes, &error);
  if (!document) return failed(error);
  if (!document->is_object()) return failed("The data couldn't be read because it isn't in the correct format.");

  QuillmoretRuntimeManifest manifest;
  const Json* schema = json_member(*document, "schemaVersion");
  if (!schema) return failed(missing("schemaVersion"));
  if (!signed_integer(*schema, &manifest.schemaVersion)) return failed(mistyped("schemaVersion"));
  // The loop pairs each key with a pointer to its field, so the three strings share one check. The
  // first bad key in this order is the one reported.
  for (auto [key, field] : {std::pair{"version", &manifest.version}, std::pair{"commit", &manifest.commit},
                            std::pair{"target", &manifest.target}}) {
    const Json* value = json_member(*document, key);
    if (!value) return failed(missing(key));
    if (!value->is_string()) return failed(mistyped(key));
    *field = value->get<std::string>();
  }
  const Json* files = json_member(*document, "files");
  if (!files) return failed(missing("files"));
  if (!files->is_object()) return failed(mistyped("files"));
  // Paths are not judged yet, only the shape of their records. An unknown path passes here and is
  // turned down in the second pass.
  for (const auto& [path, record] : files->items()) {
    if (!record.is_object()) return failed(mistyped(path));
    FileRecord file;
    const Json* sha = json_member(record, "sha256");
    const Json* size = json_member(record, "size");
    if (!sha) return failed(missing("sha256"));
    if (!sha->is_string()) return failed(mistyped("sha256"));
    if (!size) return failed(missing("size"));
    if (!signed_integer(*size, &file.size)) return failed(mistyped("size"));
    file.sha256 = sha->get<std::string>();
    manifest.files[path] = std::move(file);
  }

  if (manifest.schemaVersion != kSchemaVersion) return invalid();
  if (manifest.version.empty() || manifest.commit.empty()) return invalid();
  if (manifest.target != kTargetTriple) return invalid();
  // Together with the next loop this makes the file set exact: nothing required is absent and
  // nothing else is listed. Callers can thus join these paths to a directory without meeting "..",
  // since both are fixed relative names.
  for (const auto& required : requiredFiles()) {
    if (!manifest.files.count(required)) return invalid();
  }
  for (const auto& [path, file] : manifest.files) {
    // A size of 0 is refused too. The digest must be lower case because it is later compared as
    // text with a computed one.
    if (!requiredFiles().count(path) || file.size < 1 || !is_lowercase_sha256(file.sha256)) return invalid();
  }
  return Result(std::move(manifest));
}

std::string QuillmoretRuntimeManifest::encode() const {
  // The keys are written in sorted order by hand: commit, files, schemaVersion, target, version. A
  // new field must go in its sorted place.
  std::string out = "{\"commit\":" + escaped_json_string(commit) + ",\"files\":{";
  bool first = true;
  for (const auto& [path, file] : files) {  // std::map: paths in sorted order
    if (!first) out += ",";
    first = false;
    out += escaped_json_string(path) + ":{\"sha256\":" + escaped_json_string(file.sha256) + ",\"size\":" + std::to_string(file.size) + "}";
  }
  out += "},\"schemaVersion\":" + std::to_string(schemaVersion) + ",\"target\":" + escaped_json_string(target) +
         ",\"version\":" + escaped_json_string(version) + "}";
  return out;
}

}  // namespace qm::runtime_launcher
