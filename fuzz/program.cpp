// Device programs: the bytes are the instruction buffer of a run on the
// emulated device (op header, transaction header, instructions), with
// weights, input, output and control-packet buffers as its arguments.

#include <chrono>
#include <exception>
#include <vector>

#include "qel/emulator.hpp"
#include "qel/fabpak_builder.hpp"
#include "qel/qel.hpp"

namespace {

constexpr uint64_t kAddressOffset = 0x80000000ull;

struct Device {
  Device() {
    container = qel::fabpak(qel::fabpak_builder(qel::uuid(std::array<uint8_t, 16>{0x46, 0x5a}))
                                .add_kernel("DPU")
                                .build());
    device = qel::device(0);
    device.register_fabpak(container);
    context = qel::hw_context(device, container.get_uuid(), qel::hw_context::qos_type{{"gops", 1}});
    dpu = qel::kernel(context, "DPU");
    for (const size_t size : {256, 256, 256, 64}) data.push_back(qel::ext::bo(device, size));
  }
  qel::fabpak container;
  qel::device device;
  qel::hw_context context;
  qel::kernel dpu;
  std::vector<qel::bo> data;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* bytes, size_t size) {
  static Device d;
  if (size == 0) return 0;
  try {
    qel::bo instructions(d.context, size, qel::bo::flags::cacheable, d.dpu.group_id(1));
    instructions.write(bytes);
    instructions.sync(qel::bo::direction::to_device);
    qel::run run(d.dpu);
    run.set_arg_at_index(0, uint64_t{2});
    run.set_arg_at_index(1, instructions);
    run.set_arg_at_index(2, uint64_t{size / 4});
    for (size_t i = 0; i < d.data.size(); ++i)
      run.set_arg_at_index(static_cast<int>(3 + i), d.data[i].address() + kAddressOffset);
    run.start();
    // A program may ask for a long simulated delay: cut it short.
    const auto state = run.wait(std::chrono::milliseconds(500));
    if (state == qel::command_state::queued || state == qel::command_state::running) {
      qel::emu::reset();
      run.wait();
    }
  } catch (const std::exception&) {
  }
  return 0;
}
