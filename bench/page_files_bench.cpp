// How long the window waits for its page: answering "/index.html" from the
// embedded page files, which decompresses the page afresh for every request.
#include <benchmark/benchmark.h>

#include "core/page_files.hpp"

namespace {

void answer_index_html(benchmark::State& state) {
  const qvx::page_files::Provider provider(qvx::page_files::embedded());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto response = qvx::page_files::answer(provider, "/index.html");
    if (!response) {
      state.SkipWithError("no /index.html is embedded");
      return;
    }
    bytes = response->body.size();
    benchmark::DoNotOptimize(response);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(answer_index_html)->Unit(benchmark::kMicrosecond);

// The decompression alone, for comparison.
void get_index_html(benchmark::State& state) {
  const qvx::page_files::Provider provider(qvx::page_files::embedded());
  for (auto _ : state) {
    auto bytes = provider.get("/index.html");
    if (!bytes) {
      state.SkipWithError("no /index.html is embedded");
      return;
    }
    benchmark::DoNotOptimize(bytes);
  }
}
BENCHMARK(get_index_html)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
