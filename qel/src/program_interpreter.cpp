/*
 * Interprets a transaction of device-program instructions against a run's kernel arguments and
 * returns the simulated device time in nanoseconds. execute_program builds an interpreter over the
 * arguments, device properties and block cache. run checks the header and the whole instruction
 * stream, then walks it again, handing each instruction body to execute through a bounds-checked
 * instruction_reader. Operands are turned into host pointers by resolve: either an argument itself
 * or a device address read from a control word inside one, looked up in the block cache. Each
 * instruction adds a cost from bytes moved and multiply-accumulates plus a fixed overhead, and bad
 * input ends in a thrown exception that names the instruction.
 */
#include "program_interpreter.hpp"

#include <cstring>
#include <optional>
#include <sstream>

#include "compute_ops.hpp"
#include "le_bytes.hpp"
#include "program_format.hpp"
#include "run_impl.hpp"

namespace qel::detail {

namespace {

// Formats a value for messages only, e.g. 4096 becomes "0x1000".
std::string hex(std::uint64_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << v;
  return s.str();
}

// Every fault raised here ends the run in the error state; being noreturn lets callers such as
// resolve fall off a switch without a return.
[[noreturn]] void fault(const std::string& what) {
  throw device_fault(command_state::error, what);
}

// Kind 0 means absent, 1 means the argument itself and 2 means a device address stored in the
// argument's memory at offset `word`. `offset` is added to whichever address results.
struct operand {
  std::uint8_t kind, arg;
  std::uint64_t offset, word;
};

// Writable bytes of one operand. Memory found by its device address is kept
// alive while in use; a buffer argument is kept alive by the run's captured
// arguments.
struct region {
  std::byte* ptr = nullptr;
  // Stays empty for a buffer argument.
  std::shared_ptr<memory_block> keep;
};

// Where a device address came from, spelled out only when it is bad.
struct address_source {
  std::uint8_t arg;
  bool control_word;          // a word inside the argument's memory, not the argument itself
  std::uint64_t word_offset;  // of the control word
};

std::string describe(const address_source& from) {
  if (!from.control_word) return "argument " + std::to_string(from.arg);
  return "control word at offset " + std::to_string(from.word_offset) + " of argument " +
         std::to_string(from.arg);
}

// Bounds-checked reads of one instruction's fields; the message naming the
// instruction is built only when a read falls outside it.
class instruction_reader {
 public:
  // `data` is the instruction body after its header; `index` is used only to name the instruction
  // in messages.
  instruction_reader(const std::byte* data, std::size_t size, std::uint32_t index)
      : data_(data), size_(size), index_(index) {}

  // Reads a little-endian T at the cursor and advances past it; e.g. get<std::uint32_t> at
  // position 8 reads bytes 8 to 11 and leaves the cursor at 12.
  template <typename T>
  T get() {
    need(sizeof(T));
    T v = load_le<T>(data_ + pos_);
    pos_ += sizeof(T);
    return v;
  }
  void skip(std::size_t n) {
    need(n);
    pos_ += n;
  }
  // The next `n` bytes, checked once.
  const std::byte* take(std::size_t n) {
    need(n);
    const auto* p = data_ + pos_;
    pos_ += n;
    return p;
  }

 private:
  void need(std::size_t n) const {
    // Written as `n > size_ - pos_` so a huge n cannot wrap around; pos_ never passes size_, so
    // the subtraction stays non-negative. This throws error, not device_fault.
    if (n > size_ - pos_)
      throw error("instruction " + std::to_string(index_) + ": truncated at byte " +
                  std::to_string(pos_));
  }
  const std::byte* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
  std::uint32_t index_;
};

// One interpreter serves one execute_program call; it refers to the caller's arguments, properties
// and cache, so it must not outlive that call.
class interpreter {
 public:
  interpreter(const std::vector<kernel_arg>& args, const device_properties& props,
              block_cache& blocks)
      : args_(args), props_(props), blocks_(blocks) {}

  std::uint64_t run(const std::byte* code, std::size_t size);

 private:
  region resolve(const operand& op, std::uint64_t length, const char* role);
  region resolve_argument(std::uint8_t index, std::uint64_t offset, std::uint64_t length,
                          const char* role);
  region resolve_address(std::uint64_t value, std::uint64_t offset, std::uint64_t length,
                         const char* role, const address_source& source);
  std::optional<region> resolve_optional(const operand& op, std::uint64_t length, const char* role);
  void execute(std::uint16_t op, instruction_reader& in);
  void add_cost(std::uint64_t bytes, std::uint64_t macs);
  // Faults naming the instruction being executed.
  [[noreturn]] void fault_here(const std::string& what) const;
  [[noreturn]] void argument_fault(const char* role, std::uint8_t index,
                                   const std::string& what) const;

  const std::vector<kernel_arg>& args_;
  const device_properties& props_;
  block_cache& blocks_;
  std::uint64_t sim_ns_ = 0;
  std::uint32_t index_ = 0;  // instruction being executed
};

// Prefixes the current index_, so run must advance index_ before each execute.
void interpreter::fault_here(const std::string& what) const {
  fault("instruction " + std::to_string(index_) + ": " + what);
}

// `what` is appended directly after the index, so it must begin with ": " or a space.
void interpreter::argument_fault(const char* role, std::uint8_t index,
                                 const std::string& what) const {
  fault_here(std::string(role) + ": argument " + std::to_string(index) + what);
}

// Takes operand_size bytes at once and picks fields at byte offsets 0, 1, 8 and 16; bytes 2 to 7
// are ignored.
operand read_operand(instruction_reader& in) {
  const auto* p = in.take(operand_size);  // kind, argument, 6 unused bytes, offset, word
  operand op;
  op.kind = load_le<std::uint8_t>(p);
  op.arg = load_le<std::uint8_t>(p + 1);
  op.offset = load_le<std::uint64_t>(p + 8);
  op.word = load_le<std::uint64_t>(p + 16);
  return op;
}

// Removes device_address_offset, adds the operand offset with an overflow check and asks the block
// cache for `length` bytes there. E.g. a value of device_address_offset + 0x100 with offset 0x20
// looks up address 0x120. The found block travels in the region, keeping its memory alive.
region interpreter::resolve_address(std::uint64_t value, std::uint64_t offset, std::uint64_t length,
                                    const char* role, const address_source& source) {
  if (value < device_address_offset)
    fault_here(describe(source) + " holds " + hex(value) + ", not a device address");
  const auto base = value - device_address_offset;
  std::uint64_t address;
  if (__builtin_add_overflow(base, offset, &address))
    fault_here(std::string(role) + " address overflows");
  auto found = blocks_.resolve(address, length);
  if (!found)
    fault_here(std::string(role) + " of " + std::to_string(length) + " bytes at device address " +
               hex(address) + " (from " + describe(source) + ") is not inside a live buffer");
  return {found->ptr, std::move(found->block)};
}

// A buffer argument is bounds-checked against its size. An 8-byte value argument is treated as a
// device address; any other value size faults.
region interpreter::resolve_argument(std::uint8_t index, std::uint64_t offset, std::uint64_t length,
                                     const char* role) {
  if (index >= args_.size() || args_[index].what == kernel_arg::kind::unset)
    argument_fault(role, index, " is not set");
  const auto& a = args_[index];
  if (a.what == kernel_arg::kind::buffer) {
    const auto& b = *a.buffer;
    // Checked as `length > size - offset` after `offset > size` so neither sum can overflow; e.g.
    // size 64, offset 60, length 8 gives 8 > 4 and faults.
    if (offset > b.size || length > b.size - offset)
      argument_fault(role, index,
                     ": " + std::to_string(length) + " bytes at offset " + std::to_string(offset) +
                         " exceed its buffer of " + std::to_string(b.size) + " bytes");
    return {b.host() + offset, nullptr};
  }
  if (a.bytes.size() != 8)
    argument_fault(role, index,
                   " is a " + std::to_string(a.bytes.size()) +
                       "-byte value, neither a buffer nor a device address");
  return resolve_address(load_le<std::uint64_t>(a.bytes.data()), offset, length, role,
                         {index, false, 0});
}

region interpreter::resolve(const operand& op, std::uint64_t length, const char* role) {
  switch (op.kind) {
    case 1:
      return resolve_argument(op.arg, op.offset, length, role);
    case 2: {
      auto word_region = resolve_argument(op.arg, op.word, 8, role);
      // Only the low 48 bits of the control word count as the address; its top 16 bits are
      // ignored.
      const auto word = load_le<std::uint64_t>(word_region.ptr) & address_mask_48;
      // The control word is itself bounds-checked as an 8-byte read at op.word before it is
      // loaded.
      return resolve_address(word, op.offset, length, role, {op.arg, true, op.word});
    }
    // Kind 0 is an error here; operands that may be absent go through resolve_optional.
    case 0:
      fault_here(std::string(role) + " operand is missing");
    default:
      fault_here(std::string(role) + " operand has unknown kind " + std::to_string(op.kind));
  }
}

std::optional<region> interpreter::resolve_optional(const operand& op, std::uint64_t length,
                                                    const char* role) {
  // Kind 0 means the operand is absent, which only the convolution bias allows.
  if (op.kind == 0) return std::nullopt;
  return resolve(op, length, role);
}

// A zero rate is skipped and adds no time. E.g. bytes_per_us 1000 and 3000 bytes add 3000 ns. Each
// call truncates its fraction of a nanosecond.
void interpreter::add_cost(std::uint64_t bytes, std::uint64_t macs) {
  double ns = 0;
  if (props_.bytes_per_us) ns += static_cast<double>(bytes) * 1000.0 / props_.bytes_per_us;
  if (props_.macs_per_us) ns += static_cast<double>(macs) * 1000.0 / props_.macs_per_us;
  sim_ns_ += static_cast<std::uint64_t>(ns);
}

// Reads six 32-bit fields in layout order; a zero dimension or any flag bit other than
// conv_flag_relu faults.
conv_params read_conv(instruction_reader& in, std::uint32_t index) {
  conv_params p{};
  p.height = in.get<std::uint32_t>();
  p.width = in.get<std::uint32_t>();
  p.batch = in.get<std::uint32_t>();
  p.in_channels = in.get<std::uint32_t>();
  p.out_channels = in.get<std::uint32_t>();
  const auto flags = in.get<std::uint32_t>();
  if (p.height == 0 || p.width == 0 || p.batch == 0 || p.in_channels == 0 || p.out_channels == 0)
    fault("instruction " + std::to_string(index) + ": convolution with an empty dimension");
  if (flags & ~conv_flag_relu)
    fault("instruction " + std::to_string(index) + ": unknown convolution flags " +
          std::to_string(flags));
  p.relu = (flags & conv_flag_relu) != 0;
  return p;
}

// Each case reads its fields in layout order and resolves every operand before touching memory, so
// a bad operand faults before that instruction writes anything.
void interpreter::execute(std::uint16_t op, instruction_reader& in) {
  switch (static_cast<opcode>(op)) {
    case opcode::copy: {
      const auto dst = read_operand(in), src = read_operand(in);
      const auto bytes = in.get<std::uint64_t>();
      auto s = resolve(src, bytes, "copy source");
      auto d = resolve(dst, bytes, "copy destination");
      // memmove because source and destination may overlap. A zero-byte copy still resolves both
      // operands, so they must name valid memory.
      if (bytes) std::memmove(d.ptr, s.ptr, bytes);
      add_cost(bytes, 0);
      return;
    }
    case opcode::fill: {
      const auto dst = read_operand(in);
      const auto bytes = in.get<std::uint64_t>();
      const auto value = in.get<std::uint32_t>();
      // Four padding bytes after the fill value.
      in.skip(4);
      auto d = resolve(dst, bytes, "fill destination");
      // Only the low byte of the value is used; e.g. 0x1234 fills with 0x34.
      if (bytes) std::memset(d.ptr, static_cast<int>(value & 0xff), bytes);
      add_cost(bytes, 0);
      return;
    }
    case opcode::conv1x1_bf16:
    case opcode::conv1x1_int8: {
      const bool is_int8 = static_cast<opcode>(op) == opcode::conv1x1_int8;
      const auto dst = read_operand(in), src = read_operand(in), wts = read_operand(in),
                 bias = read_operand(in);
      const auto p = read_conv(in, index_);
      requant_params q{};
      if (is_int8) {
        q.in_zero = in.get<std::int32_t>();
        q.out_zero = in.get<std::int32_t>();
        q.multiplier = in.get<std::int32_t>();
        q.shift = in.get<std::int32_t>();
        if (q.shift < 0 || q.shift > 62) fault_here("requantization shift outside 0..62");
      }
      const std::uint64_t element = is_int8 ? 1 : 2;
      // A zero byte count from hcwnc8_bytes is reported as too large, along with overflow of the
      // weight size or the MAC count.
      const auto in_bytes = hcwnc8_bytes(p, p.in_channels, element);
      const auto out_bytes = hcwnc8_bytes(p, p.out_channels, element);
      std::uint64_t w_bytes = 0, macs = 0;
      if (in_bytes == 0 || out_bytes == 0 ||
          __builtin_mul_overflow(p.in_channels * p.out_channels, element, &w_bytes) ||
          __builtin_mul_overflow(out_bytes / element, p.in_channels, &macs))
        fault_here("convolution too large");
      auto s = resolve(src, in_bytes, "convolution input");
      auto w = resolve(wts, w_bytes, "convolution weights");
      // Four bytes per output channel; when absent, the kernels receive a null bias pointer.
      auto b = resolve_optional(bias, p.out_channels * 4, "convolution bias");
      auto d = resolve(dst, out_bytes, "convolution output");
      if (is_int8)
        conv1x1_int8(p, q, d.ptr, s.ptr, w.ptr, b ? b->ptr : nullptr);
      else
        conv1x1_bf16(p, d.ptr, s.ptr, w.ptr, b ? b->ptr : nullptr);
      add_cost(in_bytes + out_bytes + w_bytes, macs);
      return;
    }
    case opcode::add: {
      const auto dst = read_operand(in), a = read_operand(in), b = read_operand(in);
      const auto type = in.get<std::uint32_t>();
      in.skip(4);
      const auto count = in.get<std::uint64_t>();
      // Type 0 is bf16 (2 bytes), 1 is int8 (1 byte), 2 is fp32 (4 bytes); anything else faults.
      const std::uint64_t element = type == 0 ? 2 : type == 1 ? 1 : type == 2 ? 4 : 0;
      if (element == 0) fault_here("unknown element type " + std::to_string(type));
      std::uint64_t bytes;
      if (__builtin_mul_overflow(count, element, &bytes)) fault_here("add too large");
      auto ra = resolve(a, bytes, "add input a");
      auto rb = resolve(b, bytes, "add input b");
      auto rd = resolve(dst, bytes, "add output");
      if (type == 0) add_bf16(rd.ptr, ra.ptr, rb.ptr, count);
      if (type == 1) add_int8(rd.ptr, ra.ptr, rb.ptr, count);
      if (type == 2) add_fp32(rd.ptr, ra.ptr, rb.ptr, count);
      // Two inputs read and one output written, each `bytes` long.
      add_cost(3 * bytes, 0);
      return;
    }
    case opcode::delay: {
      const auto ns = in.get<std::uint64_t>();
      // The checked add writes the sum straight into sim_ns_.
      if (__builtin_add_overflow(sim_ns_, ns, &sim_ns_)) fault_here("delay overflows");
      return;
    }
    // Ends the run in a state chosen by the program; only the four failure states are accepted,
    // anything else faults in the error state.
    case opcode::fault: {
      const auto raw = in.get<std::uint32_t>();
      const auto s = static_cast<command_state>(raw);
      if (s != command_state::error && s != command_state::abort && s != command_state::timeout &&
          s != command_state::no_response)
        fault_here("fault state " + std::to_string(raw) + " is not a failure state");
      throw device_fault(
          s, "instruction " + std::to_string(index_) + ": program raised " + to_string(s));
    }
  }
  fault_here("unknown opcode " + std::to_string(op));
}

// Header layout: magic at byte 0, version at 4, instruction count at 8 and total size at 12.
std::uint64_t interpreter::run(const std::byte* code, std::size_t size) {
  if (size < transaction_header_size)
    fault("transaction of " + std::to_string(size) + " bytes is shorter than its header");
  if (std::memcmp(code, program_magic, sizeof program_magic) != 0)
    fault("transaction header lacks the program magic");
  const auto version = load_le<std::uint16_t>(code + 4);
  if (version != program_version) fault("unsupported program version " + std::to_string(version));
  const auto count = load_le<std::uint32_t>(code + 8);
  const auto total = load_le<std::uint32_t>(code + 12);
  if (total != size)
    fault("transaction size field " + std::to_string(total) + " does not match " +
          std::to_string(size) + " bytes");

  // Check the whole instruction stream before executing any of it.
  std::uint32_t seen = 0;
  // First pass: each length must equal instruction_size for its opcode and fit in what remains, so
  // the stream must end exactly at `size`. Structural errors are thus caught before any memory is
  // changed.
  for (std::size_t pos = transaction_header_size; pos < size; ++seen) {
    if (size - pos < instruction_header_size)
      fault("instruction " + std::to_string(seen) + " is truncated");
    const auto op = load_le<std::uint16_t>(code + pos);
    const auto len = load_le<std::uint16_t>(code + pos + 2);
    const auto expected = instruction_size(op);
    if (expected == 0)
      fault("instruction " + std::to_string(seen) + ": unknown opcode " + std::to_string(op));
    if (len != expected || size - pos < len)
      fault("instruction " + std::to_string(seen) + ": bad length " + std::to_string(len));
    pos += len;
  }
  if (seen != count)
    fault("transaction declares " + std::to_string(count) + " instructions but holds " +
          std::to_string(seen));

  // Second pass: operand faults can still occur here, after earlier instructions have already
  // written memory. The reader gets only the body, so reads cannot stray into the next
  // instruction.
  for (std::size_t pos = transaction_header_size; pos < size; ++index_) {
    const auto op = load_le<std::uint16_t>(code + pos);
    const auto len = load_le<std::uint16_t>(code + pos + 2);
    instruction_reader in(code + pos + instruction_header_size, len - instruction_header_size,
                          index_);
    execute(op, in);
    // The per-instruction overhead is added only after an instruction completes without throwing.
    sim_ns_ += props_.op_overhead_ns;
    pos += len;
  }
  return sim_ns_;
}

}  // namespace

std::uint64_t execute_program(const std::byte* transaction, std::size_t size,
                              const std::vector<kernel_arg>& args, const device_properties& props,
                              block_cache& blocks) {
  interpreter it(args, props, blocks);
  return it.run(transaction, size);
}

}  // namespace qel::detail
