// Devices, configuration containers, hardware contexts and kernels.

#include <fstream>
#include <iterator>
#include <set>

#include "device_impl.hpp"
#include "elf_impl.hpp"
#include "emulator_state.hpp"
#include "kernel_functions.hpp"

namespace qel {

namespace detail {

// Returns the shared device for index 0 or 1 and creates it on first use. The table holds weak
// pointers, so a device lives only while a handle owns it, and it is rebuilt with fresh state once
// all handles are gone.
std::shared_ptr<device_impl> open_device(unsigned int index) {
  if (index > 1)
    throw error("qel: no device " + std::to_string(index) +
                " (0: inference engine, 1: programmable logic)");
  static std::mutex m;
  static auto* devices = new std::weak_ptr<device_impl>[2];
  // The lock covers both the lookup and the creation, so two threads that open the same index at
  // once get one device.
  std::lock_guard lock(m);
  if (auto dev = devices[index].lock()) return dev;
  auto dev = std::make_shared<device_impl>(index, emulator_state::get().engines());
  devices[index] = dev;
  return dev;
}

// Gives back the context slot that make_context counted. dev is still null when make_context threw
// before taking a slot, so nothing is decremented in that case.
hw_context_impl::~hw_context_impl() {
  if (dev) {
    std::lock_guard lock(dev->m);
    --dev->contexts;
  }
}

}  // namespace detail

namespace {

std::shared_ptr<detail::hw_context_impl> make_context(const device& dev, const uuid& id) {
  auto d = dev.get_handle();
  if (!d) throw error("qel: hardware context on an empty device handle");
  // dev is set only after the slot is counted, so a throw below destroys a context whose dev is
  // null. ctx is declared before the lock, so the lock is released before that destructor runs.
  auto ctx = std::make_shared<detail::hw_context_impl>();
  std::lock_guard lock(d->m);
  auto it = d->fabpaks.find(id);
  if (it == d->fabpaks.end())
    throw error("qel: no container with uuid " + id.to_string() + " is registered on device " +
                std::to_string(d->index));
  // A device has at most max_contexts_per_device (64) contexts; the 65th raises until some context
  // is destroyed.
  if (d->contexts >= detail::max_contexts_per_device)
    throw error("qel: device " + std::to_string(d->index) + " has no free hardware context (" +
                std::to_string(detail::max_contexts_per_device) + " in use)");
  ++d->contexts;
  ctx->dev = d;
  ctx->container = it->second;
  return ctx;
}

std::shared_ptr<detail::kernel_impl> make_kernel(const hw_context& ctx, const std::string& name) {
  auto c = ctx.get_handle();
  if (!c) throw error("qel: kernel \"" + name + "\" on an empty hardware context");
  const auto* entry = c->container->find_kernel(name);
  if (!entry)
    throw error("qel: kernel \"" + name + "\" not found in container " +
                c->container->id.to_string());
  const auto function = detail::find_kernel_function(entry->implementation);
  // A negative home places no restriction on the device. For example, a kernel whose
  // implementation is bound to device 1 raises here when its context is on device 0.
  const int home = detail::device_of_implementation(entry->implementation);
  if (!function || (home >= 0 && static_cast<unsigned int>(home) != c->dev->index))
    throw error("qel: kernel \"" + name + "\" needs implementation \"" + entry->implementation +
                "\", which device " + std::to_string(c->dev->index) + " does not provide");
  const detail::pl_converter* converter = nullptr;
  // For a pl kernel the converter is looked up by the kernel's name, not by its implementation.
  if (entry->implementation == "pl") {
    converter = detail::find_pl_converter(name);
    if (!converter)
      throw error("qel: kernel \"" + name + "\" is not a programmable-logic converter");
  }
  auto k = std::make_shared<detail::kernel_impl>();
  k->ctx = c;
  k->name = name;
  k->implementation = entry->implementation;
  k->function = function;
  k->converter = converter;
  return k;
}

}  // namespace

fabpak::fabpak(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw error("fabpak: cannot open \"" + path + "\"");
  // The extra parentheses around the first iterator stop this line from parsing as a function
  // declaration.
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw error("fabpak: cannot read \"" + path + "\"");
  impl_ = std::make_shared<detail::fabpak_impl>(detail::parse_fabpak(bytes.data(), bytes.size()));
}

fabpak::fabpak(const std::vector<char>& bytes) : fabpak(bytes.data(), bytes.size()) {}

fabpak::fabpak(const void* data, std::size_t size)
    : impl_(std::make_shared<detail::fabpak_impl>(detail::parse_fabpak(data, size))) {}

uuid fabpak::get_uuid() const {
  if (!impl_) throw error("fabpak: empty handle");
  return impl_->id;
}

std::vector<std::string> fabpak::kernel_names() const {
  if (!impl_) throw error("fabpak: empty handle");
  std::vector<std::string> names;
  for (const auto& k : impl_->kernels) names.push_back(k.name);
  return names;
}

device::device(unsigned int index) : impl_(detail::open_device(index)) {}

uuid device::register_fabpak(const fabpak& container) {
  if (!impl_) throw error("qel: register_fabpak on an empty device handle");
  auto f = container.get_handle();
  if (!f) throw error("qel: register_fabpak with an empty container");
  std::lock_guard lock(impl_->m);
  // emplace leaves an existing entry untouched, so registering the same uuid again keeps the first
  // container and returns the same id.
  impl_->fabpaks.emplace(f->id, f);
  return f->id;
}

unsigned int device::get_index() const {
  if (!impl_) throw error("qel: empty device handle");
  return impl_->index;
}

// The QoS keys are checked before make_context runs, so an unknown key never takes a context slot.
hw_context::hw_context(const device& dev, const uuid& container, const qos_type& qos) {
  static const std::set<std::string> known = {
      "priority", "gops", "fps", "latency", "dma_bandwidth", "frame_execution_time", "egops"};
  for (const auto& [key, value] : qos)
    if (!known.count(key)) throw error("qel: unknown QoS key \"" + key + "\"");
  impl_ = make_context(dev, container);
  impl_->qos = qos;
}

hw_context::hw_context(const device& dev, const uuid& container, access_mode mode) {
  // This rejects values cast into the enum that are outside its two members.
  if (mode != access_mode::exclusive && mode != access_mode::shared)
    throw error("qel: unknown access mode " + std::to_string(static_cast<int>(mode)));
  impl_ = make_context(dev, container);
  impl_->mode = mode;
}

device hw_context::get_device() const {
  if (!impl_) throw error("qel: empty hardware context handle");
  device d;
  // The context keeps its device alive, so open_device returns the same shared device, and the
  // result compares equal to the device the context was made from.
  d = device(impl_->dev->index);
  return d;
}

uuid hw_context::get_uuid() const {
  if (!impl_) throw error("qel: empty hardware context handle");
  return impl_->container->id;
}

hw_context::qos_type hw_context::get_qos() const {
  if (!impl_) throw error("qel: empty hardware context handle");
  return impl_->qos;
}

hw_context::access_mode hw_context::get_mode() const {
  if (!impl_) throw error("qel: empty hardware context handle");
  return impl_->mode;
}

kernel::kernel(const hw_context& ctx, const std::string& name) : impl_(make_kernel(ctx, name)) {}

memory_group kernel::group_id(int argno) const {
  if (!impl_) throw error("qel: group_id on an empty kernel handle");
  // Valid argument numbers run from 0 to max_kernel_args - 1, that is 0 to 63.
  if (argno < 0 || argno >= detail::max_kernel_args)
    throw error("qel: kernel \"" + impl_->name + "\" has no argument " + std::to_string(argno));
  // Instruction memory (argument 1 of the device-program kernel) and the
  // output port of a converter (its argument 1) are groups of their own;
  // everything else lives in group 0.
  return (impl_->implementation == "dpu" || impl_->implementation == "pl") && argno == 1 ? 1 : 0;
}

std::string kernel::get_name() const {
  if (!impl_) throw error("qel: empty kernel handle");
  return impl_->name;
}

ext::kernel::kernel(const hw_context& ctx, const module& mod, const std::string& name) {
  auto m = mod.get_handle();
  if (!m) throw error("qel: kernel \"" + name + "\" from an empty module");
  impl_ = make_kernel(ctx, name);
  // make_kernel has already checked the name; a kernel whose implementation is not dpu fails here
  // and the constructor throws.
  if (impl_->implementation != "dpu")
    throw error("qel: kernel \"" + name + "\" does not run device programs");
  impl_->program = std::move(m);
}

}  // namespace qel
