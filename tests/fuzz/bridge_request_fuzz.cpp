// The bridge request reader, with small limits so that the fuzzer meets them:
// what it accepts lies within them and reads back the same once written again.
#include "core/bridge_request.hpp"
#include "fuzz_input.hpp"

namespace {

// Counts the levels of arrays and objects. A scalar is 0, an empty [] or {} is 1, and [[1]] is 2.
std::size_t depth_of(const nlohmann::json& value) {
  std::size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& item : value) deepest = std::max(deepest, depth_of(item));
    return deepest + 1;
  }
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The limits are small so the fuzzer reaches each bound within a few bytes.
  const qvx::bridge_request::Limits limits{.max_body = 4096, .max_depth = 8, .max_name = 16};
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto request = qvx::bridge_request::read(body, limits);
  if (!request) {
    qvx::fuzz::require(!request.error().empty(), "a refusal says why");
    return 0;
  }
  qvx::fuzz::require(body.size() <= limits.max_body, "the body is within its limit");
  qvx::fuzz::require(request->cmd.size() <= limits.max_name, "the name is within its limit");
  // The +1 counts the request object around the arguments, so with a max_depth of 8 the arguments
  // may nest at most 7 levels.
  qvx::fuzz::require(depth_of(request->args) + 1 <= limits.max_depth, "the arguments are within the depth");

  // An id is written back only when present, so an absent id stays null on the second read.
  nlohmann::json written{{"cmd", request->cmd}, {"args", request->args}};
  if (!request->id.is_null()) written["id"] = request->id;
  // The body limit is raised to 1 << 20 (1048576) bytes so a re-serialized request is not refused
  // for growing past the 4096 bytes of the first read.
  const auto again = qvx::bridge_request::read(written.dump(), {.max_body = 1 << 20});
  qvx::fuzz::require(again && again->cmd == request->cmd && again->args == request->args && again->id == request->id,
                     "an accepted request reads back the same once written again");
  return 0;
}
