/*
 * Encodes commands as RESP arrays of bulk strings and decodes replies incrementally from a
 * growable byte buffer. A reader writes socket bytes into the space Prepare returns, Commits them,
 * then calls Next until it reports need-more. Next keeps its place across calls in start_, scan_,
 * bulkLen_ and the stack of open arrays, so a reply split over several reads resumes where it
 * stopped. Limits on line length, bulk length, array length, nesting depth and total reply cost
 * turn a broken peer into an error instead of unbounded memory use, and after such an error the
 * decoder must be Reset.
 */
#include "kvstore/resp.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>

#include "core/strings.h"

namespace ht::kvstore::resp {
namespace {

constexpr size_t kInitialBuf = 16 << 10;

// Writes the type byte, the decimal count and CR LF; type '$' with n 5 gives "$5\r\n". Twenty-four
// chars hold any size_t in decimal, so to_chars cannot run out of room.
void appendHeader(std::string& out, char type, size_t n) {
  char num[24];
  auto r = std::to_chars(num, num + sizeof num, n);
  out.push_back(type);
  out.append(num, r.ptr);
  out.append("\r\n", 2);
}

// One encoder serves the initializer_list, vector and span overloads; {"GET","k"} becomes
// "*2\r\n$3\r\nGET\r\n$1\r\nk\r\n". Every argument is length-prefixed, so values holding CR LF go
// out unchanged.
template <class Args>
void appendCommand(std::string& out, const Args& args) {
  appendHeader(out, '*', args.size());
  for (std::string_view a : args) {
    appendHeader(out, '$', a.size());
    out.append(a);
    out.append("\r\n", 2);
  }
}

}  // namespace

const char* KindName(Reply::Kind k) {
  switch (k) {
    case Reply::Kind::kStatus:
      return "simple string";
    case Reply::Kind::kError:
      return "error";
    case Reply::Kind::kInteger:
      return "integer";
    case Reply::Kind::kBulk:
      return "bulk string";
    case Reply::Kind::kNilBulk:
      return "null bulk string";
    case Reply::Kind::kArray:
      return "array";
    case Reply::Kind::kNilArray:
      return "null array";
  }
  return "unknown";
}

void AppendCommand(std::string& out, std::initializer_list<std::string_view> args) {
  appendCommand(out, args);
}
void AppendCommand(std::string& out, const std::vector<std::string_view>& args) { appendCommand(out, args); }
void AppendCommand(std::string& out, std::span<const std::string_view> args) { appendCommand(out, args); }

Decoder::Decoder() : buf_(kInitialBuf) {}

// Returns to the empty state, dropping any half-read reply; a buffer that grew past kInitialBuf is
// replaced by a fresh one of that size so the memory is released.
void Decoder::Reset() {
  start_ = end_ = scan_ = 0;
  bulkLen_ = -1;
  replySize_ = 0;
  stack_.clear();
  if (buf_.size() > kInitialBuf) {
    buf_.assign(kInitialBuf, 0);
    buf_.shrink_to_fit();
  }
}

// Slides the unconsumed bytes to the front so the free space is all at the end; scan_ moves with
// them so the LF search keeps its progress.
void Decoder::compact() {
  if (start_ == 0) return;
  std::memmove(buf_.data(), buf_.data() + start_, end_ - start_);
  end_ -= start_;
  scan_ -= start_;
  start_ = 0;
}

// When everything is consumed the offsets restart at zero, and an oversized buffer is swapped out
// only while no bulk payload is awaited. Growth first compacts, then takes the larger of double
// and exact fit: size 16384 with 16000 bytes still held and n 1000 grows to 32768.
char* Decoder::Prepare(size_t n) {
  if (start_ == end_) {
    start_ = end_ = scan_ = 0;
    // Give back the room a huge reply needed once it is consumed.
    if (buf_.size() > 4 * kInitialBuf && bulkLen_ < 0) {
      std::vector<char>(kInitialBuf).swap(buf_);
    }
  }
  if (buf_.size() - end_ < n) {
    compact();
    if (buf_.size() - end_ < n) buf_.resize(std::max(buf_.size() * 2, end_ + n));
  }
  return buf_.data() + end_;
}

void Decoder::Feed(std::string_view bytes) {
  std::memcpy(Prepare(bytes.size()), bytes.data(), bytes.size());
  Commit(bytes.size());
}

Decoder::Status Decoder::Next(Reply* out, Error* err) {
  for (;;) {
    Reply leaf;
    if (replySize_ > kMaxReplySize) {
      *err = NewError(fmt::format("reply exceeds limit {} bytes", kMaxReplySize));
      return Status::kError;
    }
    if (bulkLen_ >= 0) {
      // A bulk payload is read only once it is whole with its CR LF: after "$3\r\n", need is 5 and
      // "foo\r\n" must be buffered.
      const size_t need = static_cast<size_t>(bulkLen_) + 2;
      if (end_ - start_ < need) return Status::kNeedMore;
      // The payload's trailing CR LF is skipped unexamined.
      leaf = Reply::Bulk(std::string(buf_.data() + start_, static_cast<size_t>(bulkLen_)));
      start_ += need;
      scan_ = start_;
      bulkLen_ = -1;
    } else {
      const char* base = buf_.data();
      // scan_ records how far an earlier call searched without finding LF, so a line arriving in
      // pieces is not searched again from its start.
      size_t from = std::max(scan_, start_);
      const void* lf = from < end_ ? std::memchr(base + from, '\n', end_ - from) : nullptr;
      if (!lf) {
        scan_ = end_;
        if (end_ - start_ > kMaxLineLen) {
          *err = NewError(fmt::format("reply line exceeds limit {}", kMaxLineLen));
          return Status::kError;
        }
        return Status::kNeedMore;
      }
      const size_t lineEnd = static_cast<size_t>(static_cast<const char*>(lf) - base);
      if (lineEnd - start_ + 1 > kMaxLineLen) {
        *err = NewError(fmt::format("reply line exceeds limit {}", kMaxLineLen));
        return Status::kError;
      }
      std::string_view line(base + start_, lineEnd - start_ + 1);
      // Each line costs its bytes plus one Reply, so an array of many tiny elements also counts
      // toward kMaxReplySize.
      replySize_ += static_cast<int64_t>(line.size() + sizeof(Reply));
      start_ = scan_ = lineEnd + 1;
      while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
      if (line.empty()) {
        *err = NewError("empty reply line");
        return Status::kError;
      }
      const std::string_view rest = line.substr(1);
      switch (line[0]) {
        case '+':
          leaf = Reply::Status(std::string(rest));
          break;
        case '-':
          leaf = Reply::Err(std::string(rest));
          break;
        case ':': {
          auto n = ParseInt(rest);
          if (!n.ok()) {
            *err =
                WrapMsg(n.error(), fmt::format("bad integer reply {}: {}", Quote(line), n.error().message()));
            return Status::kError;
          }
          leaf = Reply::Integer(*n);
          break;
        }
        case '$': {
          auto n = ParseInt(rest);
          if (!n.ok()) {
            *err =
                WrapMsg(n.error(), fmt::format("bad bulk length {}: {}", Quote(line), n.error().message()));
            return Status::kError;
          }
          // A negative length, as in "$-1", is the null bulk string and has no payload.
          if (*n < 0) {
            leaf = Reply::NilBulk();
            break;
          }
          if (*n > kMaxBulkLen) {
            *err = NewError(fmt::format("bulk length {} exceeds limit {}", *n, kMaxBulkLen));
            return Status::kError;
          }
          // The payload's size is charged up front; continue goes back to the bulk step, which
          // takes the payload now or on a later call once enough bytes arrive.
          bulkLen_ = *n;
          replySize_ += *n;
          continue;
        }
        case '*': {
          auto n = ParseInt(rest);
          if (!n.ok()) {
            *err =
                WrapMsg(n.error(), fmt::format("bad array length {}: {}", Quote(line), n.error().message()));
            return Status::kError;
          }
          if (*n < 0) {
            leaf = Reply::NilArray();
            break;
          }
          if (*n > kMaxArrayLen) {
            *err = NewError(fmt::format("array length {} exceeds limit {}", *n, kMaxArrayLen));
            return Status::kError;
          }
          // An empty array is finished at once, since no element will ever arrive to complete it.
          if (*n == 0) {
            leaf = Reply::Array({});
            break;
          }
          if (stack_.size() >= kMaxDepth) {
            *err = NewError(fmt::format("reply nesting exceeds depth {}", kMaxDepth));
            return Status::kError;
          }
          Frame f{Reply::Array({}), *n};
          // Room grows with the elements that really arrive, not with the announced count.
          f.array.elems.reserve(static_cast<size_t>(std::min<int64_t>(*n, 1024)));
          stack_.push_back(std::move(f));
          continue;
        }
        default:
          *err = NewError(fmt::format("unknown reply type {}", Quote(line.substr(0, 1))));
          return Status::kError;
      }
    }
    // A finished value completes its enclosing arrays as far as they are full.
    while (!stack_.empty()) {
      Frame& top = stack_.back();
      top.array.elems.push_back(std::move(leaf));
      if (--top.remaining > 0) break;
      leaf = std::move(top.array);
      stack_.pop_back();
    }
    if (stack_.empty()) {
      *out = std::move(leaf);
      // The cost count restarts so the limit applies to each reply on its own.
      replySize_ = 0;
      return Status::kReply;
    }
  }
}

}  // namespace ht::kvstore::resp
