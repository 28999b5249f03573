// The program's screen at 200 x 60: a whole frame, an unchanged frame, frames
// where the waterfall moved by half a line and by whole lines (the toolkit
// moves those with scroll margins), rendered into the toolkit's buffer and
// diffed to terminal bytes; a memcpy of the buffer is the floor. Also the
// paced display's per-frame merge and the history's row intake, against a
// memcpy of the frame.

#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tui/terminal.hpp"
#include "ui/dispatch.hpp"
#include "ui/screen.hpp"

namespace tidelark {
namespace {

constexpr std::uint16_t kWidth = 200;
constexpr std::uint16_t kHeight = 60;
constexpr std::size_t kBins = 1024;

SpectrumFrame noisy_frame(std::mt19937& rng) {
    std::normal_distribution<float> noise(-70.0f, 4.0f);
    SpectrumFrame frame(kBins);
    for (float& v : frame) v = noise(rng);
    for (std::size_t i = 500; i < 524; ++i) frame[i] += 35.0f;  // a carrier
    return frame;
}

// The UI loop's state after 200 frames, WBFM with an offset and peak hold on.
struct Screen {
    Screen() : rng(7) {
        auto radio = make_channel<Command>(0);
        auto demod = make_channel<Command>(0);
        Config config;
        config.demod_mode = DemodMode::WBFM;
        state = make_app_state(config, "RTLSDR");
        state.peak_hold = true;
        state.demod_offset_hz = 200000.0;
        context = make_ui_context(std::move(radio.sender), std::move(demod.sender), config,
                                  make_shared_float(0.3f), GainRange{}, kBins, [](const Config&) {});
        for (int i = 0; i < 200; ++i) take(noisy_frame(rng));
    }
    void take(SpectrumFrame frame) {
        take_spectrum(state, context, std::move(frame));
        update_range(context.waterfall, context.spectrum);
    }
    void render(tui::Buffer& buffer) {
        buffer.reset();
        draw_frame(state, context, 0.0f, std::nullopt, buffer.area(), buffer);
    }

    std::mt19937 rng;
    AppState state;
    UiContext context;
};

const tui::Rect kScreen{0, 0, kWidth, kHeight};

void BM_FullFrame(benchmark::State& bench) {
    Screen screen;
    tui::Buffer blank(kScreen), back(kScreen);
    std::string out;
    for (auto _ : bench) {
        screen.render(back);
        out.clear();
        tui::append_diff(blank, back, tui::ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    bench.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_FullFrame);

void BM_UnchangedFrame(benchmark::State& bench) {
    Screen screen;
    tui::Buffer front(kScreen), back(kScreen);
    screen.render(front);
    std::string out;
    for (auto _ : bench) {
        screen.render(back);
        out.clear();
        tui::append_diff(front, back, tui::ColorMode::TrueColor, out);
        benchmark::DoNotOptimize(out.data());
    }
    bench.counters["bytes"] = static_cast<double>(out.size());
}
BENCHMARK(BM_UnchangedFrame);

// Only the waterfall moves: the spectrum, peak and range stay as they are.
// Argument: 0 sends 24-bit colours, 1 the 256-colour palette.
void BM_WaterfallScrolled(benchmark::State& bench) {
    const tui::ColorMode mode = bench.range(0) == 0 ? tui::ColorMode::TrueColor : tui::ColorMode::Palette256;
    Screen screen;
    std::vector<SpectrumFrame> rows;
    for (int i = 0; i < 16; ++i) rows.push_back(noisy_frame(screen.rng));
    tui::Buffer front(kScreen), back(kScreen);
    screen.render(front);
    std::string out;
    std::size_t total = 0, frames = 0, next = 0;
    for (auto _ : bench) {
        push_row_copy(screen.context.waterfall, rows[next++ % rows.size()]);
        screen.render(back);
        out.clear();
        tui::append_diff(front, back, mode, out);
        std::swap(front, back);
        total += out.size();
        ++frames;
        benchmark::DoNotOptimize(out.data());
    }
    bench.counters["bytes"] = frames ? static_cast<double>(total) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_WaterfallScrolled)->Arg(0)->Arg(1);

// The screens the UI loop puts out when the waterfall moved down by `lines`
// whole terminal lines (two history rows each) between redraws. Plain: only
// the waterfall moves. Live: the new rows also become the chart's spectrum
// and move the dB range once per redraw, as in the UI loop. Paced (fps 20):
// eight frames per redraw in four passes of two, the range moved in every
// pass, two rows of per-bin maxima per redraw, each row keeping its range.
enum class Motion { Plain, Live, Paced };

std::vector<tui::Buffer> moved_screens(int lines, Motion motion, std::size_t count) {
    Screen screen;
    if (motion == Motion::Paced) screen.context.pace = make_display_pace(20, screen.context.waterfall);
    DisplayPace::Clock::time_point now{};
    std::vector<tui::Buffer> screens;
    screens.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        tui::Buffer buffer(kScreen);
        screen.render(buffer);
        screens.push_back(std::move(buffer));
        if (motion == Motion::Plain) {
            for (int row = 0; row < 2 * lines; ++row) push_row_copy(screen.context.waterfall, noisy_frame(screen.rng));
        } else if (motion == Motion::Live) {
            for (int row = 0; row < 2 * lines; ++row) take_spectrum(screen.state, screen.context, noisy_frame(screen.rng));
            update_range(screen.context.waterfall, screen.context.spectrum);
        } else {
            for (int pass = 0; pass < 4; ++pass) {
                start_pass(screen.context.pace, now);
                for (int frame = 0; frame < 2; ++frame) {
                    take_spectrum(screen.state, screen.context, noisy_frame(screen.rng));
                }
                update_range(screen.context.waterfall, screen.context.spectrum);
                now += std::chrono::milliseconds(12);
            }
            now += std::chrono::milliseconds(2);
            advance_waterfall(screen.context.pace, screen.context.waterfall, now);
        }
    }
    return screens;
}

// Only the diff (the screens are drawn beforehand). Arguments: lines moved,
// motion (0 plain, 1 live, 2 paced). Bytes are the mean per frame.
void BM_WaterfallMovedLines(benchmark::State& bench) {
    const int lines = static_cast<int>(bench.range(0));
    const auto motion = static_cast<Motion>(bench.range(1));
    const std::vector<tui::Buffer> screens = moved_screens(lines, motion, 17);
    std::string out;
    std::size_t total = 0, frames = 0, next = 0;
    for (auto _ : bench) {
        out.clear();
        tui::append_diff(screens[next], screens[next + 1], tui::ColorMode::TrueColor, out);
        next = (next + 1) % (screens.size() - 1);
        total += out.size();
        ++frames;
        benchmark::DoNotOptimize(out.data());
    }
    bench.counters["bytes"] = frames ? static_cast<double>(total) / static_cast<double>(frames) : 0.0;
}
BENCHMARK(BM_WaterfallMovedLines)->Args({1, 0})->Args({2, 0})->Args({1, 1})->Args({2, 1})->Args({1, 2});

void BM_RenderOnly(benchmark::State& bench) {
    Screen screen;
    tui::Buffer back(kScreen);
    for (auto _ : bench) {
        screen.render(back);
        benchmark::DoNotOptimize(back.content().data());
    }
}
BENCHMARK(BM_RenderOnly);

// Argument 0: as described, every row coloured over the current range at
// every draw. 1: paced, each draw after two new rows (one line), the other
// rows' colours kept from the draw before.
void BM_WaterfallOnly(benchmark::State& bench) {
    Screen screen;
    const bool paced = bench.range(0) != 0;
    set_keep_row_ranges(screen.context.waterfall, paced);
    std::vector<SpectrumFrame> rows;
    for (int i = 0; i < 16; ++i) rows.push_back(noisy_frame(screen.rng));
    tui::Buffer back(kScreen);
    const tui::Rect area = frame_layout(kScreen).waterfall;
    draw_waterfall(screen.context.waterfall, area, back);
    std::size_t next = 0;
    for (auto _ : bench) {
        if (paced) {
            push_row_copy(screen.context.waterfall, rows[next++ % rows.size()]);
            push_row_copy(screen.context.waterfall, rows[next++ % rows.size()]);
        }
        draw_waterfall(screen.context.waterfall, area, back);
        benchmark::DoNotOptimize(back.content().data());
    }
}
BENCHMARK(BM_WaterfallOnly)->Arg(0)->Arg(1);

void BM_ChartOnly(benchmark::State& bench) {
    Screen screen;
    tui::Buffer back(kScreen);
    const tui::Rect area = frame_layout(kScreen).chart;
    for (auto _ : bench) {
        draw_spectrum_chart(screen.state, screen.context.spectrum, screen.context.peak,
                            screen.context.waterfall.low_db, screen.context.waterfall.high_db, area, back);
        benchmark::DoNotOptimize(back.content().data());
    }
}
BENCHMARK(BM_ChartOnly);

void BM_UpdateRange(benchmark::State& bench) {
    Screen screen;
    for (auto _ : bench) {
        update_range(screen.context.waterfall, screen.context.spectrum);
        benchmark::DoNotOptimize(screen.context.waterfall.low_db);
    }
}
BENCHMARK(BM_UpdateRange);

// Paced display: one frame merged into the row being gathered (per-bin
// maximum). Argument: bins. Floor: BM_MemcpyFrameFloor of the same size.
void BM_MergeMax(benchmark::State& bench) {
    const auto bins = static_cast<std::size_t>(bench.range(0));
    std::mt19937 rng(3);
    std::normal_distribution<float> noise(-70.0f, 4.0f);
    std::vector<SpectrumFrame> frames(4, SpectrumFrame(bins));
    for (auto& frame : frames) {
        for (float& v : frame) v = noise(rng);
    }
    FrameMaximum row;
    std::size_t next = 0;
    for (auto _ : bench) {
        if (row.frames == 8) row.frames = 0;
        merge_max(row, frames[next++ % frames.size()]);
        benchmark::DoNotOptimize(row.values.data());
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bins * sizeof(float)));
}
BENCHMARK(BM_MergeMax)->Arg(1024)->Arg(1 << 20);

// A row into the history: as it is up to 4096 bins, reduced above (here 2^20
// bins to 4096 means). Argument: bins. Floor: BM_MemcpyFrameFloor.
void BM_PushRow(benchmark::State& bench) {
    const auto bins = static_cast<std::size_t>(bench.range(0));
    SpectrumFrame frame(bins, -70.0f);
    Waterfall waterfall = make_waterfall(ColorScheme::Classic);
    for (auto _ : bench) {
        push_row_copy(waterfall, frame);
        benchmark::DoNotOptimize(waterfall.rows.front().data());
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bins * sizeof(float)));
}
BENCHMARK(BM_PushRow)->Arg(1024)->Arg(1 << 20);

void BM_MemcpyFrameFloor(benchmark::State& bench) {
    const auto bins = static_cast<std::size_t>(bench.range(0));
    SpectrumFrame source(bins, -70.0f), target(bins);
    for (auto _ : bench) {
        std::memcpy(target.data(), source.data(), bins * sizeof(float));
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    bench.SetBytesProcessed(static_cast<std::int64_t>(bench.iterations() * bins * sizeof(float)));
}
BENCHMARK(BM_MemcpyFrameFloor)->Arg(1024)->Arg(1 << 20);

// Floor: copying the whole cell buffer once.
void BM_MemcpyBufferFloor(benchmark::State& bench) {
    tui::Buffer source(kScreen), target(kScreen);
    const std::size_t bytes = source.content().size_bytes();
    for (auto _ : bench) {
        std::memcpy(static_cast<void*>(target.content().data()), source.content().data(), bytes);
        benchmark::DoNotOptimize(target.content().data());
        benchmark::ClobberMemory();
    }
    bench.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_MemcpyBufferFloor);

}  // namespace
}  // namespace tidelark

BENCHMARK_MAIN();
