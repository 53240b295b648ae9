// The child-output line reader fed in pieces of any size, and each line's summary:
// the reader agrees with a plain split of the whole output. Each line is also
// read as one of rclone's log records: what the activity log shows of a record
// is UTF-8, and a name never starts a line of its own.
#include <vector>

#include "core/bisync_journal.hpp"
#include "core/process.hpp"
#include "core/rclone_log_record.hpp"
#include "core/summarize.hpp"
#include "core/text.hpp"
#include "fuzz_input.hpp"

namespace {

std::vector<std::string> plain_split(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    const auto newline = output.find('\n');
    std::string_view line = output.substr(0, newline);
    output.remove_prefix(newline == std::string_view::npos ? output.size() : newline + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  qvx::fuzz::Fields fields(data, size);
  const std::string_view cuts = fields.next();  // the size of each piece, in turn
  const std::string_view output = fields.rest();

  qvx::process::LineSplitter splitter;
  std::vector<std::string> lines;
  std::size_t at = 0, cut = 0;
  const auto take = [&](bool at_end) {
    while (const auto line = splitter.next(at_end)) lines.emplace_back(*line);
  };
  while (at < output.size()) {
    const std::size_t piece =
        std::min<std::size_t>(cuts.empty() ? 8192 : 1 + static_cast<unsigned char>(cuts[cut++ % cuts.size()]),
                              output.size() - at);
    if (cut % 2 == 0) {
      splitter.append(output.substr(at, piece));
    } else {
      splitter.read(piece, [&](char* place) {
        output.copy(place, piece, at);
        return piece;
      });
    }
    at += piece;
    take(false);
  }
  take(true);
  qvx::fuzz::require(lines == plain_split(output), "the line reader agrees with a plain split");

  qvx::rclone_manager::PassJournal journal;
  for (const auto& line : lines) {
    if (const auto record = qvx::rclone_manager::read_log_record(line)) {
      (void)journal.read(*record);
      (void)qvx::rclone_manager::announces_work(*record);
      const auto shown = qvx::rclone_manager::record_lines(*record);
      auto without_name = *record;
      without_name.object.reset();
      qvx::fuzz::require(shown.size() == qvx::rclone_manager::record_lines(without_name).size(),
                         "a name starts no line of its own");
      for (const auto& line : shown) qvx::fuzz::require(qvx::text::is_valid_utf8(line), "a shown record is UTF-8");
      const auto summary = qvx::rclone_manager::summarize_record(*record);
      qvx::fuzz::require(!summary || qvx::text::is_valid_utf8(*summary), "a record's summary is UTF-8");
    }
    if (!qvx::text::is_valid_utf8(line)) continue;  // the reader refuses such a line
    const auto summary = qvx::rclone_manager::summarize_line(line);
    qvx::fuzz::require(!summary || qvx::text::is_valid_utf8(*summary), "a summary of UTF-8 is UTF-8");
  }
  return 0;
}
