#pragma once
// One reader for the requests that reach a bridge ({"cmd": NAME, "args": {...},
// "id": ...}), bounded so that no request can exhaust the stack or the memory
// of the process that serves it.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qvx::bridge_request {

struct Limits {
  std::size_t max_body = 1 << 20;  // bytes of the whole request
  std::size_t max_depth = 64;      // arrays and objects inside one another, the request itself included
  std::size_t max_name = 256;      // bytes of the command name
};

struct Request {
  std::string cmd;
  nlohmann::json args;  // {} when absent
  nlohmann::json id;    // null when absent (the page bridge's call id)
};

// Reads {"cmd": NAME, "args": {...}, "id": ...} over its whole bytes within the
// limits; each refusal is a clear error text, never a crash.
std::expected<Request, std::string> read(std::string_view body, const Limits& limits = {});

// The refusal of a request that is not of the form above.
std::string form_text();
// The refusal of a body larger than the limit, for a server that stops reading early.
std::string too_large_text(const Limits& limits = {});

}  // namespace qvx::bridge_request
