// The shared context under contention: one thread writes (as the feedback subscription does
// 250 times a second), the others read (as the XML-RPC calls and the engine do). Every access
// copies one whole field under the context's one lock.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "core/dataContext.h"

namespace {

DataContext& context() {
    static DataContext shared;
    return shared;
}

void BM_ContextFeedback(benchmark::State& state) {
    DataContext& c = context();
    const std::vector<double> values = {1.5, -2.0, 0.0, 0.25, 10.0, -0.125};
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            c.setActualTcpForce(values);
            c.setFtRawWrench(values);
        } else {
            std::vector<double> copy = c.getActualTcpForce();
            benchmark::DoNotOptimize(copy.data());
        }
    }
}
BENCHMARK(BM_ContextFeedback)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

void BM_ContextMessage(benchmark::State& state) {
    DataContext& c = context();
    const std::string message = "Error opening : /dev/ttyUSB0 No such file or directory";
    const bool writer = state.thread_index() == 0;
    for (auto _ : state) {
        if (writer) {
            c.setMessage(message);
        } else {
            std::string copy = c.getMessage();
            benchmark::DoNotOptimize(copy.data());
        }
    }
}
BENCHMARK(BM_ContextMessage)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace
