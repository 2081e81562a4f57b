// Reassembly and descrambling throughput of the segment decoder.

#include "decoder/descramble.h"
#include "decoder/packetdecoder.h"
#include "tools/qvcast/encoder.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>

namespace {

// The fixed seed 1 makes every call with the same size return the same bytes; each byte is the low
// eight bits of one mt19937 output.
std::vector<BYTE> RandomBytes(std::size_t size)
{
    std::mt19937 random(1);
    std::vector<BYTE> bytes(size);
    for (BYTE& b : bytes)
        b = static_cast<BYTE>(random());
    return bytes;
}

void BM_Descramble(benchmark::State& state)
{
    std::vector<BYTE> bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        // Descrambling works in place, so each iteration runs on the previous iteration's output;
        // the size, and so the work, stays the same.
        decoder::Descramble(bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// Runs at 256 bytes and 64 << 10 = 65,536 bytes.
BENCHMARK(BM_Descramble)->Arg(256)->Arg(64 << 10);

void BM_DescrambleReference(benchmark::State& state)
{
    std::vector<BYTE> bytes = RandomBytes(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        decoder::DescrambleReference(bytes);
        benchmark::DoNotOptimize(bytes.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
// The reference version runs only at 64 KiB, the size the two versions share for comparison.
BENCHMARK(BM_DescrambleReference)->Arg(64 << 10);

// A 1 MB unit for no plug-in, cut into segments of range(0) bytes; range(1)
// scrambles them. Each segment is first copied as the packet sink copies it.
void BM_Reassembly(benchmark::State& state)
{
    qvcast::SegmentOptions options;
    options.segmentSize = static_cast<std::size_t>(state.range(0));
    options.scramble = state.range(1) != 0;
    options.continuity = true;
    std::vector<BYTE> unit = RandomBytes(1 << 20);
    unit[0] = 9;
    std::vector<decoder::CPacketBlock> packets;
    // Encoding runs once, before timing; the loop only feeds the same packets to the decoder.
    qvcast::CSegmentEncoder(1).AddUnit(unit, options, packets);
    std::size_t bytes = 0;
    // Throughput counts only packet payload bytes: the sum of nSizeOfData over all packets.
    for (const decoder::CPacketBlock& packet : packets)
        bytes += packet.packet().nSizeOfData;

    decoder::DecoderEnvironment environment;
    // This clock always returns 0.
    environment.tickCount = [] { return DWORD{0}; };
    decoder::CPacketDecoder packetDecoder(environment);
    // One reusable buffer of segmentSize bytes, so each packet's data must fit within segmentSize.
    std::vector<BYTE> copy(options.segmentSize);
    for (auto _ : state) {
        for (const decoder::CPacketBlock& packet : packets) {
            decoder::tagQVPACKET header = packet.packet();
            std::memcpy(copy.data(), header.pData, header.nSizeOfData);
            header.pData = copy.data();
            packetDecoder.PutSegment(header);
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
// Every pairing of 256- and 4096-byte segments with scrambling off (0) and on (1).
BENCHMARK(BM_Reassembly)->Args({256, 0})->Args({256, 1})->Args({4096, 0})->Args({4096, 1});

} // namespace

BENCHMARK_MAIN();
