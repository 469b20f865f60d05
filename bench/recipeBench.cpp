// Encoding and decoding of the two data packages the daemon exchanges: the 52-byte input
// package ("external_force_torque", every 4 ms from the sender) and the 100-byte output
// package ("actual_TCP_force,ft_raw_wrench", 250 a second to the feedback subscription).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstring>
#include <memory>
#include <string>

#include "rtsi/dataRecipe.h"
#include "rtsi/rtsi.h"

namespace {

struct Recipes {
    Rtsi client;  // not connected: only builds the recipes
    std::shared_ptr<Rtsi::DataRecipe> input = client.buildRecipe(1, "external_force_torque", "VECTOR6D").value();
    std::shared_ptr<Rtsi::DataRecipe> output =
        client.buildRecipe(2, "actual_TCP_force,ft_raw_wrench", "VECTOR6D,VECTOR6D").value();

    std::shared_ptr<Rtsi::DataRecipe>& of(int items) { return items == 1 ? input : output; }
};

Recipes& recipes() {
    static Recipes r;
    return r;
}

void fill(Rtsi::DataRecipe& recipe) {
    int n = 0;
    for (const std::string& name : recipe.itemList()) {
        for (int i = 0; i < 6; ++i) {
            recipe[name].set<double>(i, 0.5 * ++n);
        }
    }
}

// Argument: 1 item (52-byte package) or 2 items (100-byte package).
void BM_RecipeEncode(benchmark::State& state) {
    auto& recipe = *recipes().of(static_cast<int>(state.range(0)));
    fill(recipe);
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    for (auto _ : state) {
        recipe.convertToMessage(package.get(), Rtsi::kPackageBufferSize);
        benchmark::DoNotOptimize(package.get());
        benchmark::ClobberMemory();
    }
    const int size = ntohs(package->size);
    state.SetLabel(std::to_string(size) + "-byte package");
    if (size != 4 + 48 * state.range(0)) {
        state.SkipWithError("unexpected package size");
    }
}
BENCHMARK(BM_RecipeEncode)->Arg(1)->Arg(2);

void BM_RecipeDecode(benchmark::State& state) {
    auto& recipe = *recipes().of(static_cast<int>(state.range(0)));
    fill(recipe);
    auto package = std::make_unique<RtsiMsg::DataTxRx>();
    recipe.convertToMessage(package.get(), Rtsi::kPackageBufferSize);
    package->size = ntohs(package->size);  // received packages hold their size in host order
    for (auto _ : state) {
        const bool ok = recipe.setValueFromMessage(*package);
        benchmark::DoNotOptimize(ok);
        benchmark::ClobberMemory();
    }
    state.SetLabel(std::to_string(package->size) + "-byte package");
}
BENCHMARK(BM_RecipeDecode)->Arg(1)->Arg(2);

// The sender's store of six decoded values into the input item, looked up by name.
void BM_RecipeStoreSixValues(benchmark::State& state) {
    auto& recipe = *recipes().input;
    const std::string item = "external_force_torque";
    for (auto _ : state) {
        Rtsi::DataObject& object = recipe[item];
        for (int i = 0; i < 6; ++i) {
            object.set<double>(i, 1.25 * i);
        }
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_RecipeStoreSixValues);

}  // namespace
