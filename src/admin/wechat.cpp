#include "admin/wechat.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "admin/guard.h"
#include "core/json.h"
#include "core/read_all.h"

namespace ht::admin {
namespace {

Error sysError(const std::string& op, const std::string& path) {
  return NewError(op + " " + path + ": " + std::strerror(errno));
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Truncates the file and writes data into it.
Error writeInPlace(const std::string& target, const std::string& path, std::string_view data) {
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", path);
  bool ok = writeAll(fd, data);
  int savedErrno = errno;
  ::close(fd);
  errno = savedErrno;
  return ok ? Error{} : sysError("write", path);
}

// Replaces the file's contents. The new text goes to a temporary file beside it that is renamed
// over the old one, so a failed write (a full disk) never leaves a truncated configuration that
// the next start cannot load. A directory that refuses new files, and a file that cannot be
// replaced because it is a mount point of its own (a container's single-file bind mount), get an
// in-place write. A file this process may not write is left alone: a rename needs only the
// directory's permission, and would replace a file its owner made read-only for the server.
Error replaceFile(const std::string& path, std::string_view data) {
  std::string target = path;
  mode_t mode = 0600;
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    mode = st.st_mode & 07777;
    if (::access(path.c_str(), W_OK) != 0) return sysError("open", path);
    // Write through a symbolic link to the file it names instead of replacing the link.
    if (char* real = ::realpath(path.c_str(), nullptr)) {
      target = real;
      std::free(real);
    }
  }
  std::string tmp = target + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) {
    // Only a directory that refuses new files: a full disk must not get the truncating write.
    if (errno != EACCES && errno != EPERM) return sysError("create temporary file for", path);
    return writeInPlace(target, path, data);
  }
  auto fail = [&](const char* op) {
    Error err = sysError(op, path);
    ::close(fd);
    ::unlink(tmp.c_str());
    return err;
  };
  if (::fchmod(fd, mode) != 0) return fail("chmod");
  if (!writeAll(fd, data)) return fail("write");
  if (::fsync(fd) != 0) return fail("sync");
  if (::close(fd) != 0) {
    Error err = sysError("close", path);
    ::unlink(tmp.c_str());
    return err;
  }
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    const int renameErrno = errno;
    Error err = sysError("rename", path);
    ::unlink(tmp.c_str());
    if (renameErrno == EBUSY || renameErrno == EXDEV) return writeInPlace(target, path, data);
    return err;
  }
  return {};
}

// Reads the whole configuration file into *out. Only a file that does not exist reads as
// nothing (*exists false): any other failure (no permission, a directory) is an error, since a
// save that went on from {} would replace the whole configuration with the two WeChat members.
Error readConfigFile(const std::string& path, std::string* out, bool* exists) {
  *exists = false;
  // O_NONBLOCK: a FIFO at the path must not hold the request until a writer appears.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return errno == ENOENT ? Error{} : sysError("open", path);
  auto fail = [&](Error err) {
    ::close(fd);
    return err;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(sysError("stat", path));
  if (S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return fail(sysError("read", path));
  }
  if (!S_ISREG(st.st_mode)) return fail(NewError("read " + path + ": not a regular file"));
  std::string text;
  if (int err = ReadAll(fd, text)) {
    errno = err;
    return fail(sysError("read", path));
  }
  ::close(fd);
  *out = std::move(text);
  *exists = true;
  return {};
}

json::Value stringValue(const std::string& s) {
  json::Value v;
  v.kind = json::Value::Kind::String;
  v.text = s;
  return v;
}

void setMember(json::Value& obj, const std::string& key, json::Value v) {
  bool set = false;
  for (auto it = obj.members.begin(); it != obj.members.end();) {
    if (it->first != key) {
      ++it;
    } else if (!set) {
      it->second = v;
      set = true;
      ++it;
    } else {
      it = obj.members.erase(it);
    }
  }
  if (!set) obj.members.emplace_back(key, std::move(v));
}

http::Response jsonAnswer(std::string body) {
  body.push_back('\n');
  return http::Text(200, std::move(body), "application/json; charset=utf-8");
}

}  // namespace

std::string maskSecret(std::string_view s) {
  if (s.empty()) return "";
  if (s.size() <= 4) return "****";
  return std::string(s.substr(0, 2)) + "****" + std::string(s.substr(s.size() - 2));
}

std::string wechatConfigPath(const config::Config& cfg, const config::Getenv& getenv) {
  std::string p = getenv("CONFIG_FILE");
  return p.empty() ? "configs/" + cfg.AppEnv + ".json" : p;
}

Error persistWechatConfig(const std::string& path, const config::WechatSlot::Creds& creds) {
  json::Value obj;
  obj.kind = json::Value::Kind::Object;
  std::string text;
  bool exists = false;
  if (Error err = readConfigFile(path, &text, &exists)) return err;
  if (exists) {
    auto parsed = json::Parse(text, json::Mode::Whole);
    if (!parsed.ok()) return WrapMsg(parsed.error(), "parse config file: " + parsed.error().message());
    // A file holding only null has no members to keep.
    if (parsed->kind == json::Value::Kind::Object) {
      obj = std::move(*parsed);
    } else if (!parsed->isNull()) {
      return NewError(std::string("parse config file: json: cannot unmarshal ") + parsed->KindName() +
                      " into an object");
    }
  }
  setMember(obj, "wechat_app_id", stringValue(creds.appID));
  setMember(obj, "wechat_app_secret", stringValue(creds.appSecret));
  json::Writer w("  ");
  w.Dom(obj);
  return replaceFile(path, w.str());
}

http::Response handleAdminWechatAPI(const http::Request& r, Context&, config::Config& cfg) {
  if (!allowLocalJSON(r)) return http::TextError(403, "Forbidden");
  if (r.method == "GET") {
    const config::WechatSlot::Creds c = cfg.Wechat.Get();
    json::Writer w;
    w.BeginObject()
        .Field("app_id", c.appID)
        .Field("app_secret_mask", maskSecret(c.appSecret))
        .Field("app_secret_empty", c.appSecret.empty())
        .EndObject();
    return jsonAnswer(w.Take());
  }
  if (r.method == "POST") {
    std::string appID, appSecret;
    json::Fields f;
    f.Str("app_id", &appID).Str("app_secret", &appSecret);
    if (r.bodyTooLarge || f.Decode(r.body, json::Mode::FirstValue))
      return http::TextError(400, "invalid JSON");
    if (appID.empty()) return http::TextError(400, "app_id is required");
    const std::string path = wechatConfigPath(cfg);
    Error err = cfg.Wechat.Update(
        [&](config::WechatSlot::Creds& c) {
          if (!appSecret.empty()) c.appSecret = appSecret;
          c.appID = appID;
        },
        [&](const config::WechatSlot::Creds& c) { return persistWechatConfig(path, c); });
    if (err) return http::TextError(500, "save failed: " + err.message());
    json::Writer w;
    w.BeginObject()
        .Field("app_id", appID)
        .Field("message", "微信配置已保存并生效")
        .Field("ok", true)
        .EndObject();
    return jsonAnswer(w.Take());
  }
  http::Response resp = http::TextError(405, "method not allowed");
  resp.SetHeader("Allow", "GET, POST");
  return resp;
}

}  // namespace ht::admin
