#pragma once
// RESP2 without sockets: commands encoded into a buffer, replies decoded from bytes. The decoder
// is incremental (bytes in -> a reply, "need more" or an error) so it is tested on byte strings.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace ht::kvstore::resp {

inline constexpr int64_t kMaxBulkLen = 64 << 20;  // 67108864
inline constexpr int64_t kMaxArrayLen = 1 << 20;  // 1048576
// Status, error, integer and length lines. Redis's own are a few dozen bytes; a longer one is a
// broken or hostile peer. Its text is quoted into the error (each control byte four times over)
// and handed to every caller of the batch, so the bound must be small.
inline constexpr size_t kMaxLineLen = 64 << 10;
// Replies of the commands we send are flat; deep nesting only comes from a broken or hostile
// peer, and the reply's recursive destructor must not run out of stack.
inline constexpr size_t kMaxDepth = 8;
// One reply's cost: its bytes on the wire plus the memory of each element it holds.
inline constexpr int64_t kMaxReplySize = kMaxBulkLen + (1 << 20);

struct Reply {
  enum class Kind { kStatus, kError, kInteger, kBulk, kNilBulk, kArray, kNilArray };
  Kind kind = Kind::kNilBulk;
  std::string str;  // kStatus, kError (the server's message), kBulk
  int64_t integer = 0;
  std::vector<Reply> elems;  // kArray

  static Reply Status(std::string s) { return {Kind::kStatus, std::move(s), 0, {}}; }
  static Reply Err(std::string s) { return {Kind::kError, std::move(s), 0, {}}; }
  static Reply Integer(int64_t n) { return {Kind::kInteger, {}, n, {}}; }
  static Reply Bulk(std::string s) { return {Kind::kBulk, std::move(s), 0, {}}; }
  static Reply NilBulk() { return {Kind::kNilBulk, {}, 0, {}}; }
  static Reply NilArray() { return {Kind::kNilArray, {}, 0, {}}; }
  static Reply Array(std::vector<Reply> e) { return {Kind::kArray, {}, 0, std::move(e)}; }

  bool operator==(const Reply&) const = default;
};

// How a reply's kind reads in "unexpected ... reply type" errors.
const char* KindName(Reply::Kind k);

// Appends one command (an array of bulk strings) to out.
void AppendCommand(std::string& out, std::initializer_list<std::string_view> args);
void AppendCommand(std::string& out, const std::vector<std::string_view>& args);
void AppendCommand(std::string& out, std::span<const std::string_view> args);

class Decoder {
 public:
  enum class Status { kReply, kNeedMore, kError };

  Decoder();

  // Space for at least n more bytes; Commit tells how many were written there.
  char* Prepare(size_t n);
  // Bytes that fit after the pointer Prepare returned (at least the n asked for).
  size_t Room() const { return buf_.size() - end_; }
  void Commit(size_t n) { end_ += n; }
  // Copies bytes in (tests and fakes).
  void Feed(std::string_view bytes);

  // The next complete reply, or kNeedMore, or kError with *err set. After an error the stream
  // is out of step and the decoder must be Reset before further use.
  Status Next(Reply* out, Error* err);

  // True when bytes of an unfinished reply are held.
  bool Partial() const { return start_ != end_ || bulkLen_ >= 0 || !stack_.empty(); }
  void Reset();

 private:
  struct Frame {
    Reply array;
    int64_t remaining;
  };
  void compact();

  std::vector<char> buf_;
  size_t start_ = 0;       // first unconsumed byte
  size_t end_ = 0;         // end of the bytes read
  size_t scan_ = 0;        // no LF in [start_, scan_) of the current line
  int64_t bulkLen_ = -1;   // >= 0 while waiting for a bulk payload
  int64_t replySize_ = 0;  // cost of the unfinished reply so far, held to kMaxReplySize
  std::vector<Frame> stack_;
};

}  // namespace ht::kvstore::resp
