/*
 * Errors form an immutable chain of shared nodes, each holding its full text and a pointer to its
 * cause. Wrapping adds a node in front, and Is matches a sentinel by node address anywhere along
 * that chain.
 */
#include "core/error.h"

namespace ht {

const std::string& Error::message() const {
  static const std::string kEmpty;
  return node_ ? node_->msg : kEmpty;
}

Error Error::Unwrap() const { return node_ ? Error(node_->cause) : Error(); }

Error NewError(std::string msg) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(msg), nullptr}));
}

Error WrapMsg(const Error& cause, std::string fullMessage) {
  return Error(std::make_shared<const Error::Node>(Error::Node{std::move(fullMessage), cause.node_}));
}

Error Wrap(const Error& cause, std::string_view context) {
  std::string msg;
  msg.reserve(context.size() + 2 + cause.message().size());
  msg.append(context).append(": ").append(cause.message());
  return WrapMsg(cause, std::move(msg));
}

bool Is(const Error& err, const Error& target) {
  // An empty target matches only an empty err, never a wrapped chain.
  if (!target.node_) return !err.node_;
  for (const Error::Node* n = err.node_.get(); n; n = n->cause.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

}  // namespace ht
