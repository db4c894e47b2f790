// Cost of the receive path per 64-byte USB packet: the transport writes the packet,
// the report reader peeks it and confirms it. Compared, in the same run, with the
// least any ring could do: copying the same bytes in and out with memcpy.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "core/CircularBuffer.h"
#include "platform/Clock.h"

using namespace vq;

namespace {

constexpr size_t CChunk = 64;

std::array<uint8_t, CChunk> Chunk() {
    std::array<uint8_t, CChunk> c{};
    for (size_t i = 0; i < CChunk; ++i) c[i] = uint8_t(i * 7);
    return c;
}

// The floor: the same two copies through a 1 MiB block with a wrapping position.
void BM_Memcpy64(benchmark::State& state) {
    std::vector<uint8_t> ring(CCircularBufferSize);
    const auto in = Chunk();
    std::array<uint8_t, CChunk> out{};
    size_t pos = 0;
    for (auto _ : state) {
        std::memcpy(ring.data() + pos, in.data(), CChunk);
        benchmark::ClobberMemory();
        std::memcpy(out.data(), ring.data() + pos, CChunk);
        benchmark::DoNotOptimize(out.data());
        pos = (pos + CChunk) & CCircularBufferMask;
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CChunk));
}
BENCHMARK(BM_Memcpy64);

// Write, Peek into a caller buffer, Skip. Argument 1: a receive buffer (lock and
// event); 0: a thread-bound buffer without either.
void BM_RingWritePeekConfirm64(benchmark::State& state) {
    const bool receive = state.range(0) != 0;
    TVQ_Event event;
    auto buf = std::make_unique<TCircularBuffer>(-1, receive ? &event : nullptr, receive);
    const auto in = Chunk();
    std::array<uint8_t, CChunk> out{};
    for (auto _ : state) {
        if (!buf->Write(in.data(), CChunk) || !buf->Peek(out.data(), CChunk) || !buf->Skip(CChunk)) {
            state.SkipWithError("ring refused");
            break;
        }
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CChunk));
}
BENCHMARK(BM_RingWritePeekConfirm64)->Arg(1)->Arg(0);

// The same with the text forms, which allocate their result.
void BM_RingWriteStringReadAnsiString64(benchmark::State& state) {
    TVQ_Event event;
    auto buf = std::make_unique<TCircularBuffer>(-1, &event, true);
    const auto in = Chunk();
    const std::string_view text(reinterpret_cast<const char*>(in.data()), CChunk);
    for (auto _ : state) {
        buf->WriteString(text);
        benchmark::DoNotOptimize(buf->ReadAnsiString(CChunk));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(CChunk));
}
BENCHMARK(BM_RingWriteStringReadAnsiString64);

// Every successful write stamps the local date-time; this is its share.
void BM_LocalNowDateTime(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(vq::platform::LocalNowDateTime());
}
BENCHMARK(BM_LocalNowDateTime);

} // namespace
