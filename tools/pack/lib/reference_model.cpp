/*
 * Computes a partition's expected outputs on the host from its description. computeReference draws
 * seeded inputs and splits them into batch slices. For each slice it converts the inputs to the
 * device form (toDevice), sets up zeroed output and spill buffers and the encoded weights, and
 * runs the program over the named byte buffers with emulate. A custom graph runs each operator's
 * program instead. It then converts the outputs back to the caller form (fromDevice). Conversion
 * follows the tensor's rt_transformations list when it has one, otherwise its type and format
 * fields. WeightEncoder produces weight bytes from explicit values, a ramp or a seeded xorshift
 * stream.
 */
#include "reference_model.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>

#include "reference_numbers.hpp"

namespace korvan::pack::reference {

namespace {

using Json = nlohmann::ordered_json;

// Keeps the low byte and reads it as signed: 200 (0xC8) gives -56, -1 gives -1, and 256 gives 0.
std::int32_t low8(std::int64_t v) {
  return static_cast<std::int8_t>(static_cast<std::uint8_t>(v & 0xff));
}

// A missing zero point counts as 0.
Qdq tensorQdq(const TensorDesc& described) {
  return {described.scale, low8(described.zeroPoint.value_or(0))};
}

// A missing key gives an empty list. A present value must be an array of unsigned integers no
// larger than 2^32-1; anything else throws std::invalid_argument naming the key.
std::vector<std::uint64_t> listOf(const Json& step, const char* key) {
  std::vector<std::uint64_t> v;
  if (!step.contains(key)) return v;
  const auto& arr = step.at(key);
  if (!arr.is_array()) throw std::invalid_argument(std::string(key) + " must be an array");
  for (const auto& e : arr) {
    if (!e.is_number_unsigned() || e.get<std::uint64_t>() > 0xffffffffull)
      throw std::invalid_argument(std::string(key) + " must hold unsigned 32-bit integers");
    v.push_back(e.get<std::uint64_t>());
  }
  return v;
}

// The step's scale and zero_point each override the tensor's own value independently. zero_point
// is reduced through low8, the same as the tensor's.
Qdq stepQdq(const TensorDesc& described, const Json& step) {
  Qdq q{described.scale, low8(described.zeroPoint.value_or(0))};
  if (step.contains("scale")) {
    if (!step.at("scale").is_number()) throw std::invalid_argument("scale must be a number");
    q.scale = step.at("scale").get<double>();
  }
  if (step.contains("zero_point")) {
    if (!step.at("zero_point").is_number_integer())
      throw std::invalid_argument("zero_point must be an integer");
    q.zeroPoint = low8(step.at("zero_point").get<std::int64_t>());
  }
  return q;
}

// Runs a transformation list. The type changes at step 0 for inputs and at
// the last step for outputs, as the runtime's executor requires.
HostTensor runList(const TensorDesc& described, HostTensor t, bool input) {
  const auto& list = described.rtTransformations;
  const auto target = input ? described.hwType : described.cpuType;
  const bool changes = described.cpuType != described.hwType;
  for (std::size_t k = 0; k < list.size(); ++k) {
    const auto& step = list[k];
    const auto kind = step.at("transformation").get<std::string>();
    // With a type change, only step 0 of an input list or the last step of an output list
    // converts. For an fp32 input stored as int8, [quantize, reshape] quantizes first and then
    // reshapes the int8 data. When the type does not change, a quantize or dequantize step falls
    // through to the unsupported-step error.
    const bool typeStep = changes && (input ? k == 0 : k + 1 == list.size());
    const bool last = k + 1 == list.size();
    // Errors from the steps and from the checks below are rethrown with the step index in front,
    // as in "rt_transformations[2]: ...".
    try {
      if (typeStep) {
        if (kind != "quantize" && kind != "dequantize")
          throw std::invalid_argument(
              "the step that changes " + std::string(elementTypeName(t.type)) + " to " +
              elementTypeName(target) + " must be quantize or dequantize, not \"" + kind + "\"");
        t = convert(t, target, stepQdq(described, step), Dequant::wrapped);
      } else if (kind == "reshape") {
        t = reshape(t, listOf(step, "output_shape"));
      } else if (kind == "transpose") {
        t = transpose(t, listOf(step, "perm"));
      } else if (kind == "pad") {
        t = pad(t, listOf(step, "pad_at_start"), listOf(step, "pad_at_end"));
        if (step.contains("output_shape") && listOf(step, "output_shape") != t.shape)
          throw std::invalid_argument("output_shape differs from the padded shape");
      } else if (kind == "depad") {
        // "pad_at_start" is the padded shape, "pad_at_end" the kept corner.
        if (listOf(step, "pad_at_start") != t.shape)
          throw std::invalid_argument("pad_at_start must equal the padded input shape");
        // Slices from the origin: a padded shape [1, 8, 8] with kept corner [1, 6, 6] keeps the
        // elements [0,1) x [0,6) x [0,6).
        t = slice(t, std::vector<std::uint64_t>(t.shape.size(), 0), listOf(step, "pad_at_end"));
      } else if (kind == "slice") {
        t = slice(t, listOf(step, "start"), listOf(step, "size"));
      } else if (kind == "tile") {
        t = tile(t, listOf(step, "multiples"));
      } else {
        throw std::invalid_argument("\"" + kind +
                                    "\" is not a step the package writer supports here (reshape, "
                                    "transpose, pad, depad, slice, tile; quantize/dequantize "
                                    "where the type changes)");
      }
      // Every step but the last must state its result shape, and the result must match it. The
      // last step is checked against hw_shape or cpu_shape below instead.
      if (!last) {
        if (!step.contains("output_shape"))
          throw std::invalid_argument("output_shape is required on every step but the last");
        if (listOf(step, "output_shape") != t.shape)
          throw std::invalid_argument("output_shape differs from the step's result");
      }
    } catch (const std::invalid_argument& e) {
      throw std::invalid_argument("rt_transformations[" + std::to_string(k) + "]: " + e.what());
    }
  }
  // The whole list must end in the device shape and type for an input, or in the caller shape and
  // type for an output.
  const auto& shape = input ? described.hwShape : described.cpuShape;
  if (t.shape != shape || t.type != target)
    throw std::invalid_argument(std::string("rt_transformations: the list ends in ") +
                                elementTypeName(t.type) + " of " + std::to_string(t.count()) +
                                " elements, the tensor needs " + elementTypeName(target) +
                                (input ? " of hw_shape" : " of cpu_shape"));
  return t;
}

// The two channel-blocked formats. With an NCHW caller side they select the unclamped rounding in
// toDevice and the converter dequantization in fromDevice.
bool blocked(const std::string& f) {
  return f == "HCWNC4" || f == "HCWNC8";
}

// The field path reads like "partitions[0].program[3].src".
[[noreturn]] void operandFault(const std::string& field, const std::string& what) {
  throw DescriptionError(field, what);
}

// Buffer names that operands of `program` reach, through `alias`. Weight
// layers outside this set are not encoded for the emulation: a large weights
// image is mostly data that the program reads a small part of, if any.
std::set<std::string> operandBuffers(const std::vector<OpDesc>& program,
                                     const std::map<std::string, std::string>& alias) {
  // After alias lookup, each op's dst, src, a, b and weights, plus its bias when present, are
  // added whatever the op kind. A buffer reached through a role name therefore counts as well.
  std::set<std::string> names;
  auto add = [&](const OperandDesc& o) {
    const auto a = alias.find(o.buffer);
    names.insert(a != alias.end() ? a->second : o.buffer);
  };
  for (const auto& op : program) {
    for (const auto* o : {&op.dst, &op.src, &op.a, &op.b, &op.weights}) add(*o);
    if (op.bias) add(*op.bias);
  }
  return names;
}

}  // namespace

// A non-empty rt_transformations list replaces the default path entirely. Otherwise the type is
// converted first, still in the caller layout, and relayout then moves the data to hw_format and
// hw_shape.
HostTensor toDevice(const TensorDesc& described, const HostTensor& caller) {
  if (!described.rtTransformations.is_null() && !described.rtTransformations.empty())
    return runList(described, caller, true);
  HostTensor t = caller;
  if (described.cpuType != described.hwType) {
    // The blocked converters (and the width-blocked converter kernel, the
    // only route into "Wo4HW4") round without clamping.
    const bool unclamped = described.cpuType == ElementType::fp32 &&
                           described.hwType == ElementType::bf16 &&
                           ((described.cpuFormat == "NCHW" && blocked(described.hwFormat)) ||
                            described.hwFormat == "Wo4HW4");
    t = convert(t, described.hwType, tensorQdq(described), Dequant::wrapped, unclamped);
  }
  return relayout(t, described.cpuFormat, described.hwFormat, described.hwShape);
}

HostTensor fromDevice(const TensorDesc& described, const HostTensor& device) {
  if (!described.rtTransformations.is_null() && !described.rtTransformations.empty())
    return runList(described, device, false);
  // Runs in the reverse order of toDevice: relayout in the device type first, then convert. When
  // the two types match, the result of the relayout is returned as it is.
  HostTensor t = relayout(device, described.hwFormat, described.cpuFormat, described.cpuShape);
  if (described.cpuType == described.hwType) return t;
  const bool converter = blocked(described.hwFormat) && described.cpuFormat == "NCHW";
  return convert(t, described.cpuType, tensorQdq(described),
                 converter ? Dequant::converter : Dequant::fused);
}

// A nonzero batch replaces dimension 0 of cpu_shape, so every slice of a larger caller batch comes
// from one stream.
HostTensor sampleInput(const TensorDesc& described, std::uint32_t seed, std::uint64_t batch) {
  auto shape = described.cpuShape;
  if (batch) shape[0] = batch;
  HostTensor t = HostTensor::zeros(described.cpuType, shape);
  // A zero state would stay zero under these shifts and xors, so seed 0 is replaced by a fixed
  // nonzero value.
  std::uint32_t s = seed ? seed : 0x9e3779b9u;
  auto next = [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return s;
  };
  for (std::uint64_t i = 0; i < t.count(); ++i) {
    const auto r = next();
    switch (t.type) {
      case ElementType::fp32:
        // r / 2^32 lies in [0, 1), so fp32 and bf16 values fall in [-2, 2). int8 values lie in
        // [-32, 31], int16 in [-1000, 1000] and int32 in [-10000, 10000]. Unsigned types take the
        // low bits of r, and boolean takes 0 or 1.
        t.set<float>(i, static_cast<float>(r / 4294967296.0 * 4.0 - 2.0));
        break;
      case ElementType::bf16:
        t.set<std::uint16_t>(
            i, bf16RoundNearestEven(static_cast<float>(r / 4294967296.0 * 4.0 - 2.0)));
        break;
      case ElementType::int8:
        t.set<std::int8_t>(i, static_cast<std::int8_t>(static_cast<int>(r % 64) - 32));
        break;
      case ElementType::uint8:
        t.set<std::uint8_t>(i, static_cast<std::uint8_t>(r & 0xff));
        break;
      case ElementType::int16:
        t.set<std::int16_t>(i, static_cast<std::int16_t>(static_cast<int>(r % 2001) - 1000));
        break;
      case ElementType::uint16:
        t.set<std::uint16_t>(i, static_cast<std::uint16_t>(r & 0xffff));
        break;
      case ElementType::int32:
        t.set<std::int32_t>(i, static_cast<std::int32_t>(r % 20001) - 10000);
        break;
      case ElementType::boolean:
        t.set<std::uint8_t>(i, static_cast<std::uint8_t>(r & 1));
        break;
    }
  }
  return t;
}

namespace {

// Writes v as element k of a packed array of T. memcpy avoids any alignment requirement on out.
template <typename T>
void put(std::uint8_t* out, std::uint64_t k, T v) {
  std::memcpy(out + k * sizeof(T), &v, sizeof(T));
}

// Rounded half away from zero and saturated (NaN: 0). Comparing in double
// first keeps values beyond the range of any integer type saturating; the
// rounding is done inline (v - trunc(v) is exact), as a call per element to
// std::round would dominate the time for large weights.
template <typename T>
T saturated(double v) {
  constexpr auto lo = std::numeric_limits<T>::min();
  constexpr auto hi = std::numeric_limits<T>::max();
  if (!(v >= static_cast<double>(lo))) return std::isnan(v) ? T{0} : lo;
  if (v >= static_cast<double>(hi)) return hi;
  // 2.5 truncates to 2 with fraction 0.5 and becomes 3, -2.5 becomes -3, and 2.4 stays 2. For
  // int8, 300 saturates to 127 and -1e30 to -128. The range checks above keep v within int64 for
  // the types used here.
  auto r = static_cast<std::int64_t>(v);
  const double fraction = v - static_cast<double>(r);
  // Without branches: for random values they would be mispredicted half
  // the time.
  r += static_cast<std::int64_t>(fraction >= 0.5) - static_cast<std::int64_t>(fraction <= -0.5);
  return static_cast<T>(std::clamp<std::int64_t>(r, lo, hi));
}

// Encodes `count` values drawn from `value()` (called once per element, in
// order) as `type`.
template <typename Value>
void encodeRun(ElementType type, std::uint64_t count, std::uint8_t* out, Value&& value) {
  // boolean shares the uint8 path, so a value such as 7 is stored as 7, not as 1.
  switch (type) {
    case ElementType::fp32:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, static_cast<float>(value()));
      break;
    case ElementType::bf16:
      for (std::uint64_t k = 0; k < count; ++k)
        put(out, k, bf16RoundNearestEven(static_cast<float>(value())));
      break;
    case ElementType::int8:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, saturated<std::int8_t>(value()));
      break;
    case ElementType::uint8:
    case ElementType::boolean:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, saturated<std::uint8_t>(value()));
      break;
    case ElementType::int16:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, saturated<std::int16_t>(value()));
      break;
    case ElementType::uint16:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, saturated<std::uint16_t>(value()));
      break;
    case ElementType::int32:
      for (std::uint64_t k = 0; k < count; ++k) put(out, k, saturated<std::int32_t>(value()));
      break;
  }
}

}  // namespace

// count_ is the element count of the shape. A generator with seed 0 starts from state 1, since a
// zero xorshift state would stay zero. Without a generator, the explicit values must cover every
// element.
WeightEncoder::WeightEncoder(const WeightDesc& w) : w_(w), count_(elementCount(w.shape)) {
  if (w.generator) state_ = w.generator->seed ? w.generator->seed : 1;
  if (!w.generator && w.values.size() != count_)
    throw std::logic_error("weight \"" + w.name +
                           "\" has neither values for every element nor a generator");
}

// Calls made in chunks continue where the last one stopped, because next_ advances by count and
// the random state is saved back. Encoding 10 elements and then 6 writes the same bytes as one
// call for 16. A ramp uses the absolute element index: first 1 and step 0.5 give 3.5 at element 5.
void WeightEncoder::encode(std::uint64_t count, std::uint8_t* out) {
  if (count > remaining())
    throw std::logic_error("weight \"" + w_.name + "\": encoding past its last element");
  std::uint64_t i = next_;
  next_ += count;
  if (!w_.generator) {
    encodeRun(w_.type, count, out, [&] { return w_.values[i++]; });
    return;
  }
  const auto& g = *w_.generator;
  if (g.kind == WeightGenerator::Kind::ramp) {
    const double first = g.first, step = g.step;
    encodeRun(w_.type, count, out, [&] { return first + step * static_cast<double>(i++); });
    return;
  }
  // Each draw is low + (high - low) * s / 2^32, which lies in [low, high) before it is encoded.
  const double low = g.low, range = g.high - g.low;
  std::uint32_t s = state_;
  encodeRun(w_.type, count, out, [&] {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    return low + range * (s / 4294967296.0);
  });
  state_ = s;
}

// Encodes the whole weight in one call into a zeroed tensor of the weight's type and shape.
std::vector<std::uint8_t> encodeWeight(const WeightDesc& w) {
  HostTensor t = HostTensor::zeros(w.type, w.shape);
  WeightEncoder encoder(w);
  encoder.encode(encoder.remaining(), t.bytes.data());
  return t.bytes;
}

void emulate(const std::vector<OpDesc>& program, Buffers& buffers,
             const std::map<std::string, std::string>& alias, const std::string& where) {
  // Ops run in order on the shared buffers, so a later op sees what earlier ones wrote.
  for (std::size_t i = 0; i < program.size(); ++i) {
    const auto& op = program[i];
    const auto field = where + "[" + std::to_string(i) + "]";
    auto resolve = [&](const OperandDesc& o, std::uint64_t length, const char* role) {
      auto name = o.buffer;
      // A role name such as "input" or "output" is looked up in alias first. Error messages still
      // name the operand as it was written.
      if (auto a = alias.find(name); a != alias.end()) name = a->second;
      auto it = buffers.find(name);
      if (it == buffers.end())
        operandFault(field + "." + role, "\"" + o.buffer + "\" names no buffer of the partition");
      const auto size = it->second.size();
      // offset > size is checked first so that size - offset cannot wrap. In a 64-byte buffer, 16
      // bytes at offset 56 fail and 16 bytes at offset 48 pass.
      if (o.offset > size || length > size - o.offset)
        operandFault(field + "." + role, std::to_string(length) + " bytes at offset " +
                                             std::to_string(o.offset) + " exceed \"" + o.buffer +
                                             "\" of " + std::to_string(size) + " bytes");
      return it->second.data() + o.offset;
    };
    switch (op.kind) {
      case OpKind::copy: {
        const auto* s = resolve(op.src, op.bytes, "src");
        auto* d = resolve(op.dst, op.bytes, "dst");
        // memmove is used because src and dst may lie in one buffer and overlap. A zero-byte copy
        // still checks both operands.
        if (op.bytes) std::memmove(d, s, op.bytes);
        break;
      }
      case OpKind::fill:
        // memset stores the low byte of value into every byte.
        if (op.bytes) std::memset(resolve(op.dst, op.bytes, "dst"), op.value, op.bytes);
        break;
      case OpKind::add: {
        // bf16 sums are rounded to nearest even per element. int8 sums saturate to [-128, 127], so
        // 100 + 100 gives 127. Any other type is read and written as 4-byte float.
        const auto size = elementSize(op.addType);
        const auto* a = resolve(op.a, op.count * size, "a");
        const auto* b = resolve(op.b, op.count * size, "b");
        auto* d = resolve(op.dst, op.count * size, "dst");
        for (std::uint64_t k = 0; k < op.count; ++k) {
          if (op.addType == ElementType::bf16) {
            std::uint16_t x, y;
            std::memcpy(&x, a + 2 * k, 2);
            std::memcpy(&y, b + 2 * k, 2);
            const auto r = bf16RoundNearestEven(bf16ToFloat(x) + bf16ToFloat(y));
            std::memcpy(d + 2 * k, &r, 2);
          } else if (op.addType == ElementType::int8) {
            const int s = static_cast<std::int8_t>(a[k]) + static_cast<std::int8_t>(b[k]);
            d[k] = static_cast<std::uint8_t>(static_cast<std::int8_t>(std::clamp(s, -128, 127)));
          } else {
            float x, y;
            std::memcpy(&x, a + 4 * k, 4);
            std::memcpy(&y, b + 4 * k, 4);
            const float r = x + y;
            std::memcpy(d + 4 * k, &r, 4);
          }
        }
        break;
      }
      case OpKind::conv1x1_bf16:
      case OpKind::conv1x1_int8: {
        const bool int8 = op.kind == OpKind::conv1x1_int8;
        const std::uint64_t e = int8 ? 1 : 2;
        const std::uint64_t H = op.height, W = op.width, N = op.batch, CI = op.inChannels,
                            CO = op.outChannels;
        // Channels are grouped in blocks of 8, so 10 channels take 2 blocks, or 16 slots. Input
        // slots past the real count are never read, and output slots past it stay zero.
        const std::uint64_t cbIn = (CI + 7) / 8, cbOut = (CO + 7) / 8;
        // Element index of (h, c, w, n) in [H][CB][W][N][8].
        auto at = [&](std::uint64_t cb, std::uint64_t h, std::uint64_t c, std::uint64_t w,
                      std::uint64_t n) { return (((h * cb + c / 8) * W + w) * N + n) * 8 + c % 8; };
        // Sizes checked for overflow before any buffer is touched.
        auto product = [&](std::initializer_list<std::uint64_t> factors) {
          std::uint64_t r = 1;
          for (auto f : factors)
            if (__builtin_mul_overflow(r, f, &r)) operandFault(field, "convolution too large");
          return r;
        };
        // With 2 blocks, W 3 and N 1, element (h 0, c 10, w 1, n 0) sits at ((0*2 + 1)*3 + 1)*1 +
        // 0 = 4 groups of 8, plus 10 % 8, which is 34. Weights are CO rows of CI elements, one row
        // per output channel. Bias takes 4 bytes per output channel: a float for bf16, an int32
        // for int8.
        const auto inBytes = product({H, cbIn * 8, W, N, e});
        const auto outBytes = product({H, cbOut * 8, W, N, e});
        const auto* s = resolve(op.src, inBytes, "src");
        const auto* wt = resolve(op.weights, product({CI, CO, e}), "weights");
        const std::uint8_t* bias = op.bias ? resolve(*op.bias, CO * 4, "bias") : nullptr;
        auto* d = resolve(op.dst, outBytes, "dst");
        // Results go into a zeroed scratch vector and are copied to dst only at the end. This lets
        // src and dst share bytes, and the output's pad slots come out zero.
        std::vector<std::uint8_t> out(outBytes, 0);
        for (std::uint64_t h = 0; h < H; ++h)
          for (std::uint64_t w = 0; w < W; ++w)
            for (std::uint64_t n = 0; n < N; ++n)
              for (std::uint64_t co = 0; co < CO; ++co) {
                const auto o = at(cbOut, h, co, w, n);
                if (!int8) {
                  float acc = 0;
                  if (bias) std::memcpy(&acc, bias + 4 * co, 4);
                  for (std::uint64_t ci = 0; ci < CI; ++ci) {
                    std::uint16_t x, k;
                    std::memcpy(&x, s + 2 * at(cbIn, h, ci, w, n), 2);
                    std::memcpy(&k, wt + 2 * (co * CI + ci), 2);
                    acc += bf16ToFloat(x) * bf16ToFloat(k);
                  }
                  if (op.relu && acc < 0) acc = 0;
                  const auto y = bf16RoundNearestEven(acc);
                  std::memcpy(out.data() + 2 * o, &y, 2);
                } else {
                  std::int32_t b0 = 0;
                  if (bias) std::memcpy(&b0, bias + 4 * co, 4);
                  // Accumulating in uint32 makes overflow wrap instead of being undefined as int32
                  // overflow is. Reading the sum back as int32 gives the two's-complement result.
                  std::uint32_t acc = static_cast<std::uint32_t>(b0);  // wraps like int32
                  for (std::uint64_t ci = 0; ci < CI; ++ci) {
                    const std::int32_t x = static_cast<std::int8_t>(s[at(cbIn, h, ci, w, n)]);
                    const std::int32_t k = static_cast<std::int8_t>(wt[co * CI + ci]);
                    acc += (static_cast<std::uint32_t>(x) - static_cast<std::uint32_t>(op.inZero)) *
                           static_cast<std::uint32_t>(k);
                  }
                  // Requantization: acc 1000, multiplier 3 and shift 4 give 3000, plus 8 for
                  // rounding, shifted right to 188. With out_zero 0 that clamps to 127. A shift of
                  // 0 or less leaves the product unscaled.
                  const std::int64_t prod =
                      std::int64_t{static_cast<std::int32_t>(acc)} * op.multiplier;
                  const std::int64_t scaled =
                      op.shift > 0 ? (prod + (std::int64_t{1} << (op.shift - 1))) >> op.shift
                                   : prod;
                  // With relu, the lower bound is out_zero, the quantized zero, but never below
                  // -128.
                  const std::int64_t low =
                      op.relu ? std::max<std::int64_t>(op.outZero, -128) : -128;
                  const auto v = std::clamp<std::int64_t>(scaled + op.outZero, low, 127);
                  out[o] = static_cast<std::uint8_t>(static_cast<std::int8_t>(v));
                }
              }
        std::memcpy(d, out.data(), out.size());
        break;
      }
    }
  }
}

// Partitions are computed independently, each with its own sampled inputs. A result holds those
// inputs and the computed outputs, both in the caller layout.
std::vector<PartitionResult> computeReference(const ModelDescription& model) {
  std::vector<PartitionResult> results;
  for (std::size_t p = 0; p < model.partitions.size(); ++p) {
    const auto& part = model.partitions[p];
    const auto where = "partitions[" + std::to_string(p) + "]";
    PartitionResult r;
    // A cpu_shape batch of 2 with caller_batch 6 gives 3 slices: inputs are drawn with batch 6,
    // and output dimension 0 is scaled by 3. Without caller_batch there is one slice.
    const std::uint64_t sliceBatch = part.inputs[0].cpuShape[0];
    const std::uint64_t total = model.callerBatch ? model.callerBatch : sliceBatch;
    if (total % sliceBatch != 0)
      throw DescriptionError("caller_batch", "must be a multiple of the batch in cpu_shape");
    // The seed of input i of partition p is model.seed * 7919 + p * 131 + i, computed in uint32
    // with wraparound.
    for (std::size_t i = 0; i < part.inputs.size(); ++i)
      r.inputs.push_back(sampleInput(part.inputs[i],
                                     model.seed * 7919u + static_cast<std::uint32_t>(p * 131 + i),
                                     model.callerBatch ? total : 0));
    for (const auto& o : part.outputs) {
      auto shape = o.cpuShape;
      if (model.callerBatch) shape[0] = o.cpuShape[0] * (total / sliceBatch);
      r.outputs.push_back(HostTensor::zeros(o.cpuType, shape));
    }
    // The program of a plain partition or custom operator, with the roles a
    // custom operator names its buffers by.
    std::map<std::string, std::string> programAlias;
    if (model.kind == PackageKind::customOp) {
      programAlias["input"] = part.inputs[*ddrIndex(model.opInput, "ifm_ddr_")].name;
      programAlias["output"] = part.outputs[*ddrIndex(model.opOutput, "ofm_ddr_")].name;
    }
    // Weight layers that no operand names are left out of the buffers below.
    const auto reached = operandBuffers(part.program, programAlias);
    for (std::uint64_t slice = 0; slice < total / sliceBatch; ++slice) {
      Buffers buffers;
      for (std::size_t i = 0; i < part.inputs.size(); ++i) {
        const auto& described = part.inputs[i];
        HostTensor caller = HostTensor::zeros(described.cpuType, described.cpuShape);
        const auto bytes = caller.bytes.size();
        // Slice k of a caller input is the k-th run of one slice's bytes, which holds because
        // dimension 0 is outermost.
        std::memcpy(caller.bytes.data(), r.inputs[i].bytes.data() + slice * bytes, bytes);
        HostTensor dev;
        try {
          dev = toDevice(described, caller);
        } catch (const std::invalid_argument& e) {
          throw DescriptionError(where + ".inputs[" + std::to_string(i) + "]", e.what());
        }
        buffers[described.name] = dev.bytes;
      }
      // Outputs and spills start zeroed at their device size in every slice, and weights are
      // encoded again for each slice, so no state carries from one slice to the next.
      for (const auto& o : part.outputs) buffers[o.name].assign(o.hwBytes(), 0);
      for (const auto& w : part.weights)
        if (reached.count(w.name)) buffers[w.name] = encodeWeight(w);
      for (const auto& s : part.spills) buffers[s.name].assign(s.size, 0);
      if (model.kind == PackageKind::customGraph) {
        // Operators see their bound buffers by role; graph buffer names
        // ifm_ddr_<i>, ofm_ddr_<i> and spill_ddr_<i> stand for the graph's
        // inputs, outputs and spills by index.
        std::map<std::string, std::string> byIndex;
        for (std::size_t i = 0; i < part.inputs.size(); ++i)
          byIndex["ifm_ddr_" + std::to_string(i)] = part.inputs[i].name;
        for (std::size_t i = 0; i < part.outputs.size(); ++i)
          byIndex["ofm_ddr_" + std::to_string(i)] = part.outputs[i].name;
        for (std::size_t i = 0; i < part.spills.size(); ++i)
          byIndex["spill_ddr_" + std::to_string(i)] = part.spills[i].name;
        // Operators run in list order on the same buffers, each with its own role aliases. An
        // operator therefore reads whatever earlier operators wrote to spills or outputs.
        for (std::size_t m = 0; m < model.operators.size(); ++m) {
          const auto& op = model.operators[m];
          const auto f = "operators[" + std::to_string(m) + "]";
          std::map<std::string, std::string> alias;
          for (const auto& [role, name] :
               {std::pair<std::string, std::string>{"input", op.input}, {"output", op.output}}) {
            auto it = byIndex.find(name);
            if (it == byIndex.end())
              throw DescriptionError(f + "." + role, "\"" + name +
                                                         "\" is not ifm_ddr_<i>, ofm_ddr_<i> or "
                                                         "spill_ddr_<i> of the graph");
            alias[role] = it->second;
          }
          emulate(op.program, buffers, alias, f + ".program");
        }
      } else {
        emulate(part.program, buffers, programAlias, where + ".program");
      }
      for (std::size_t i = 0; i < part.outputs.size(); ++i) {
        const auto& described = part.outputs[i];
        HostTensor dev = HostTensor::zeros(described.hwType, described.hwShape);
        // The output tensor takes the buffer bytes exactly as the program left them.
        dev.bytes = buffers[described.name];
        HostTensor caller;
        try {
          caller = fromDevice(described, dev);
        } catch (const std::invalid_argument& e) {
          throw DescriptionError(where + ".outputs[" + std::to_string(i) + "]", e.what());
        }
        // The converted slice is written at its position within the full caller output.
        std::memcpy(r.outputs[i].bytes.data() + slice * caller.bytes.size(), caller.bytes.data(),
                    caller.bytes.size());
      }
    }
    results.push_back(std::move(r));
  }
  return results;
}

}  // namespace korvan::pack::reference
