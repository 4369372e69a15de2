// Every example package runs through a hardware runner on the emulated
// device and reproduces its reference outputs, from the directory form and
// from the in-memory package. Examples that have no CPU route for a tensor
// run with their converter container.

#include <cstdlib>

#include "hw_fixture.hpp"
#include "model/package.hpp"
#include "partition_plan.hpp"

namespace hw_test {
namespace {

TEST(HWRunnerExamples, DirectoryPackagesMatchTheReference) {
  for (const int32_t sets : {1, 3}) {
    for (const auto& name : exampleNames()) {
      SCOPED_TRACE(name + ", buffer sets " + std::to_string(sets));
      const auto m = example(name);
      OptionsMap options{{"num_of_trelmrt_threads", sets}};
      korvanrt_test::addNeededConverters(options, writtenExamples(), m);
      auto runner = makeRunner(writtenExamples(), m, options);
      ASSERT_NE(runner->get_context(), nullptr);
      const auto ref = referenceOf(writtenExamples(), m);
      // Each buffer set in turn, twice, so that re-binding is exercised.
      for (int round = 0; round < 2 * sets; ++round) expectReferenceOutputs(*runner, m, ref);
    }
  }
}

// KORVANRT_REFERENCE_CONVERSIONS=1 sends every tensor through the planned
// pipeline with the scalar converters: every example gives the same bits as
// with the routes chosen at load, which most examples use.
TEST(HWRunnerExamples, ReferenceConversionsGiveTheSameBits) {
  size_t fastRoutes = 0;
  for (const bool reference : {false, true}) {
    if (reference) ::setenv("KORVANRT_REFERENCE_CONVERSIONS", "1", 1);
    for (const auto& name : exampleNames()) {
      SCOPED_TRACE(name + (reference ? ", reference conversions" : ""));
      const auto m = example(name);
      OptionsMap options{{"num_of_trelmrt_threads", int32_t{1}}};
      korvanrt_test::addNeededConverters(options, writtenExamples(), m);
      auto runner = makeRunner(writtenExamples(), m, options);
      EXPECT_EQ(runner->referenceConversions(), reference);
      for (const auto* list : {&runner->inputBindings(), &runner->outputBindings()})
        for (const auto& b : *list) {
          if (reference) {
            EXPECT_TRUE(b.route.planned()) << b.device.name;
          }
          if (!b.route.planned()) ++fastRoutes;
        }
      expectReferenceOutputs(*runner, m, referenceOf(writtenExamples(), m));
    }
  }
  ::unsetenv("KORVANRT_REFERENCE_CONVERSIONS");
  EXPECT_GT(fastRoutes, exampleNames().size());
}

TEST(HWRunnerExamples, InMemoryPackagesMatchTheReference) {
  for (const auto& name : exampleNames()) {
    const auto m = example(name);
    // A graph's package form carries one operator program only, and a custom
    // operator's metadata has no place in it.
    if (m.kind != PackageKind::plain) continue;
    SCOPED_TRACE(name);
    const std::string bytes = readText(writtenExamples() / m.name / (m.name + ".kpkg"));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    OptionsMap options{{"fbs_buffer", data},
                       {"fbs_buffer_size", static_cast<uint64_t>(bytes.size())},
                       {"num_of_trelmrt_threads", int32_t{2}}};
    korvanrt_test::addNeededConverters(options, writtenExamples(), m);
    const auto* root = korvanrt::verifyPackage(data, bytes.size());
    const auto& sub = korvanrt::subPartitionAt(*korvanrt::findModel(*root, m.name), 0);
    std::map<std::string, korvanrt::CustomOpFunction> noOps;
    korvanrt::KorvanHWRunner runner(&sub, m.name, 0u, "tmk", false, false, options, noOps);
    ASSERT_NE(runner.get_context(), nullptr);
    const auto ref = referenceOf(writtenExamples(), m);
    for (int round = 0; round < 3; ++round) expectReferenceOutputs(runner, m, ref);
  }
}

// The examples whose tensors name programmable-logic converters, with the
// container written beside them: those tensors take their converters, in
// both package forms, and give the reference outputs (which the CPU routes
// give as well, above).
TEST(HWRunnerExamples, ProgrammableLogicRoutesMatchTheReference) {
  size_t converted = 0;
  for (const auto& name : exampleNames()) {
    const auto m = example(name);
    if (!korvan::pack::usesPlConverters(m)) continue;
    SCOPED_TRACE(name);
    const auto root = writtenExamples() / m.name;
    const std::string container = (root / "pl-converters.fabpak").string();
    const auto ref = referenceOf(writtenExamples(), m);
    auto expectConverters = [&](const korvanrt::KorvanRunner& runner) {
      ASSERT_TRUE(runner.plActive());
      const auto& part = m.partitions.at(0);
      for (size_t i = 0; i < part.inputs.size(); ++i)
        EXPECT_EQ(runner.inputPlEnabled().at(i), !part.inputs[i].plKernel.empty()) << i;
      for (size_t i = 0; i < part.outputs.size(); ++i)
        EXPECT_EQ(runner.outputPlEnabled().at(i), !part.outputs[i].plKernel.empty()) << i;
    };
    OptionsMap options{{"pl_converter_fabpak_path", container}};
    auto runner = makeRunner(writtenExamples(), m, options);
    expectConverters(*runner);
    for (int round = 0; round < 2; ++round) expectReferenceOutputs(*runner, m, ref);

    const std::string bytes = readText(root / (m.name + ".kpkg"));
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    OptionsMap memory{{"fbs_buffer", data},
                      {"fbs_buffer_size", static_cast<uint64_t>(bytes.size())},
                      {"pl_converter_fabpak_path", container}};
    const auto* package = korvanrt::verifyPackage(data, bytes.size());
    const auto& sub = korvanrt::subPartitionAt(*korvanrt::findModel(*package, m.name), 0);
    std::map<std::string, korvanrt::CustomOpFunction> noOps;
    korvanrt::KorvanHWRunner fromMemory(&sub, m.name, 0u, "tmk", false, false, memory, noOps);
    expectConverters(fromMemory);
    expectReferenceOutputs(fromMemory, m, ref);
    ++converted;
  }
  EXPECT_GE(converted, 4u);
}

// Without the converters, a tensor whose layout has no CPU route fails every
// inference with the layout named.
TEST(HWRunnerExamples, WidthBlockedTensorsNeedTheirConverters) {
  size_t refused = 0;
  for (const auto& name : exampleNames()) {
    const auto m = example(name);
    if (!korvan::pack::needsPlConverters(m)) continue;
    SCOPED_TRACE(name);
    OptionsMap options;
    auto runner = makeRunner(writtenExamples(), m, options);
    EXPECT_FALSE(runner->plActive());
    auto ref = referenceOf(writtenExamples(), m);
    for (int round = 0; round < 2; ++round) {
      auto outs = ref.outputs;
      std::vector<korvanrt::client::ErtTensorType> inputs, outputs;
      for (size_t i = 0; i < ref.inputs.size(); ++i)
        inputs.push_back(tensorOver(ref.inputs[i], m.partitions[0].inputs[i].name));
      for (size_t i = 0; i < outs.size(); ++i)
        outputs.push_back(tensorOver(outs[i], m.partitions[0].outputs[i].name));
      EXPECT_TRUE(endsWith(messageOf([&] { runner->execute(inputs, outputs); }),
                           "layout Wo4HW4 has no CPU conversion plan"));
    }
    ++refused;
  }
  EXPECT_GE(refused, 1u);
}

}  // namespace
}  // namespace hw_test
