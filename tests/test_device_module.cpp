// The project's SoapySDR module, exercised through the real SoapySDR C library.

#include <SoapySDR/Device.h>
#include <SoapySDR/Device.hpp>
#include <SoapySDR/Errors.h>
#include <SoapySDR/Formats.h>
#include <SoapySDR/Types.h>
#include <fftw3.h>
#include <gtest/gtest.h>

#include "demod/rds_decoder.hpp"
#include "demod/rds_demod.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <numbers>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Sample = std::complex<float>;
namespace fs = std::filesystem;

// Runs during static initialisation, before main and so before the SoapySDR library first looks
// for modules. The plugin path leads to the module under test, and the nonexistent root hides
// drivers installed on the machine, which would otherwise appear in the unfiltered enumeration and
// break its count of one.
const bool environment_ready = [] {
    setenv("SOAPY_SDR_PLUGIN_PATH", TIDELARK_PLUGIN_DIR, 1);
    setenv("SOAPY_SDR_ROOT", "/nonexistent", 1);
    return true;
}();

// Copies the text at once, because a later SoapySDR call on this thread can replace it.
std::string last_error() { return SoapySDRDevice_lastError(); }

// One open device, released exactly once.
class Device {
public:
    // A failed open leaves device_ null and keeps the reason in error_, so tests check get()
    // before going on; the text is fetched immediately, before another call replaces it.
    explicit Device(const std::string& args) : device_(SoapySDRDevice_makeStrArgs(args.c_str())) {
        if (!device_) error_ = last_error();
    }
    // Copying is ruled out because two owners would each close the stream and unmake the same
    // device.
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;
    // Undoes start and the constructor in reverse: deactivate, close, unmake. The call log tests
    // rely on exactly this order, and on the release happening when the object leaves its scope.
    ~Device() {
        if (stream_) {
            SoapySDRDevice_deactivateStream(device_, stream_, 0, 0);
            SoapySDRDevice_closeStream(device_, stream_);
        }
        if (device_) SoapySDRDevice_unmake(device_);
    }

    SoapySDRDevice* get() const { return device_; }
    const std::string& open_error() const { return error_; }

    // The ASSERT macros return from start alone, not from the calling test. If set-up fails,
    // stream_ stays null and the destructor skips the stream calls.
    void start(const char* format = SOAPY_SDR_CF32) {
        const size_t channel = 0;
        stream_ = SoapySDRDevice_setupStream(device_, SOAPY_SDR_RX, format, &channel, 1, nullptr);
        ASSERT_NE(stream_, nullptr) << last_error();
        ASSERT_EQ(SoapySDRDevice_activateStream(device_, stream_, 0, 0, 0), 0) << last_error();
    }

    // One read of at most `count` samples into `out` (resized to what came).
    int read(std::vector<Sample>& out, size_t count, long timeout_us = 100000) {
        // Sized before data() is taken, as the library writes into this memory; after the call it
        // shrinks to what came, and to nothing on a negative result.
        out.resize(count);
        void* buffers[] = {out.data()};
        int flags = 0;
        long long time_ns = 0;
        const int n = SoapySDRDevice_readStream(device_, stream_, buffers, count, &flags, &time_ns, timeout_us);
        out.resize(n > 0 ? static_cast<size_t>(n) : 0);
        return n;
    }

    // Exactly `count` samples, over as many reads as it takes.
    std::vector<Sample> read_all(size_t count) {
        // Each request is capped at 8192 samples and at what is still missing, so the result does
        // not overshoot count. An error is reported as a test failure and ends the loop, leaving
        // fewer samples than asked.
        std::vector<Sample> all, part;
        while (all.size() < count) {
            const int n = read(part, std::min<size_t>(count - all.size(), 8192));
            if (n < 0) ADD_FAILURE() << "read failed: " << n << " " << last_error();
            if (n < 0) break;
            all.insert(all.end(), part.begin(), part.end());
        }
        return all;
    }

    SoapySDRStream* stream() const { return stream_; }

private:
    SoapySDRDevice* device_;
    SoapySDRStream* stream_ = nullptr;
    std::string error_;
};

std::vector<std::pair<std::string, std::string>> pairs_of(const SoapySDRKwargs& kwargs) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (size_t i = 0; i < kwargs.size; ++i) pairs.emplace_back(kwargs.keys[i], kwargs.vals[i]);
    return pairs;
}

std::vector<std::vector<std::pair<std::string, std::string>>> enumerate(const std::string& filter) {
    size_t length = 0;
    SoapySDRKwargs* list = SoapySDRDevice_enumerateStrArgs(filter.c_str(), &length);
    std::vector<std::vector<std::pair<std::string, std::string>>> result;
    for (size_t i = 0; i < length; ++i) result.push_back(pairs_of(list[i]));
    SoapySDRKwargsList_clear(list, length);
    return result;
}

// The process id keeps test programs that run at the same time off each other's files.
std::string temp_path(const std::string& name) {
    return (fs::temp_directory_path() / ("tidelark_devtest_" + std::to_string(getpid()) + "_" + name)).string();
}

std::string read_text(const std::string& path) {
    // A missing file reads as empty text, so a log that was not written shows up as a mismatch.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ---------------------------------------------------------------- enumeration

TEST(DeviceModuleEnumeration, UnfilteredListsExactlyTheSynthDevice) {
    const auto devices = enumerate("");
    ASSERT_EQ(devices.size(), 1u);
    // SoapySDR keeps device arguments in a map sorted by key, so driver comes before label and the
    // pairs can be compared in order.
    const std::vector<std::pair<std::string, std::string>> expected{
        {"driver", "synth"}, {"label", "tidelark synthetic band (simulated)"}};
    EXPECT_EQ(devices[0], expected);
}

TEST(DeviceModuleEnumeration, FiltersSelectOnlyMatchingDevices) {
    // Extra keys such as format or the remote marker leave the synth device listed, while a
    // different serial or label removes it. A replay device is listed when file= is given and not
    // without it; the path here is not created by the test.
    const std::vector<std::pair<std::string, size_t>> cases{
        {"driver=synth", 1}, {"driver=replay", 0}, {"driver=rtlsdr", 0},
        {"serial=0001", 0},  {"label=other", 0},   {"driver=replay,file=/tmp/x.cf32", 1},
        {"driver=synth,soapy_remote_no_deeper=x", 1},  // what a SoapyRemote server asks
        {"driver=synth,format=CS8", 1},
    };
    for (const auto& [filter, count] : cases) EXPECT_EQ(enumerate(filter).size(), count) << filter;
}

TEST(DeviceModuleEnumeration, DifferentlyConfiguredDevicesOpenSideBySide) {
    // The two argument strings differ, so SoapySDR makes two devices rather than sharing one. A
    // failing gain call on the second alone shows that the injected fault stays with its own
    // device.
    Device a("driver=synth,pace=0,signal=counter");
    Device b("driver=synth,pace=0,fail_gain=x");
    ASSERT_NE(a.get(), nullptr) << a.open_error();
    ASSERT_NE(b.get(), nullptr) << b.open_error();
    EXPECT_NE(a.get(), b.get());
    EXPECT_EQ(SoapySDRDevice_setGain(a.get(), SOAPY_SDR_RX, 0, 10), 0);
    EXPECT_NE(SoapySDRDevice_setGain(b.get(), SOAPY_SDR_RX, 0, 10), 0);
}

// ---------------------------------------------------------------- identity, gain, rate

TEST(DeviceModuleSynth, IdentifiesItselfAndOffersItsGainRange) {
    Device d("driver=synth,pace=0");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    // The result is a struct with no room for an error code, so success has to be asked for
    // through lastStatus right after the call.
    SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(d.get());
    EXPECT_EQ(SoapySDRDevice_lastStatus(), 0);
    const auto pairs = pairs_of(info);
    SoapySDRKwargs_clear(&info);
    EXPECT_NE(std::find(pairs.begin(), pairs.end(), std::pair<std::string, std::string>{"driver", "synth"}),
              pairs.end());
    char* key = SoapySDRDevice_getHardwareKey(d.get());
    EXPECT_STREQ(key, "synth");
    SoapySDR_free(key);
    const SoapySDRRange range = SoapySDRDevice_getGainRange(d.get(), SOAPY_SDR_RX, 0);
    EXPECT_EQ(SoapySDRDevice_lastStatus(), 0);
    EXPECT_EQ(range.minimum, 0.0);
    EXPECT_EQ(range.maximum, 50.0);
    EXPECT_EQ(SoapySDRDevice_getNumChannels(d.get(), SOAPY_SDR_RX), 1u);
}

TEST(DeviceModuleSynth, AcceptsUsualRatesAndRejectsNonPositiveOnes) {
    Device d("driver=synth,pace=0");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    for (double rate : {100e3, 250e3, 1.024e6, 2.4e6, 3.2e6}) {
        EXPECT_EQ(SoapySDRDevice_setSampleRate(d.get(), SOAPY_SDR_RX, 0, rate), 0) << rate;
        EXPECT_EQ(SoapySDRDevice_getSampleRate(d.get(), SOAPY_SDR_RX, 0), rate);
    }
    // NaN is in the list because it compares false with everything, so a plain test for rate <= 0
    // would let it through.
    for (double rate : {0.0, -2.4e6, std::nan("")}) {
        EXPECT_NE(SoapySDRDevice_setSampleRate(d.get(), SOAPY_SDR_RX, 0, rate), 0) << rate;
        EXPECT_NE(last_error().find("sample rate"), std::string::npos) << last_error();
    }
    // The refused calls left the last accepted rate, 3.2 MHz, in place.
    EXPECT_EQ(SoapySDRDevice_getSampleRate(d.get(), SOAPY_SDR_RX, 0), 3.2e6);
}

// ---------------------------------------------------------------- radio profiles

// A list the C API hands over with its length, copied and freed:
// strings_of([&](size_t* n) { return SoapySDRDevice_listAntennas(d, SOAPY_SDR_RX, 0, n); }).
template <class Call>
std::vector<std::string> strings_of(Call call) {
    size_t length = 0;
    char** list = call(&length);
    // Length 0 gives an empty vector. The copy comes before the clear, which frees both the
    // strings and the array.
    std::vector<std::string> out(list, list + length);
    SoapySDRStrings_clear(&list, length);
    return out;
}

std::vector<std::string> gain_names(SoapySDRDevice* d) {
    return strings_of([&](size_t* n) { return SoapySDRDevice_listGains(d, SOAPY_SDR_RX, 0, n); });
}

template <class Call>
std::vector<double> doubles_of(Call call) {
    size_t length = 0;
    double* list = call(&length);
    std::vector<double> out(list, list + length);
    SoapySDR_free(list);
    return out;
}

// Takes over text and frees it; a null result becomes an empty string.
std::string text_of(char* text) {
    std::string out = text ? text : "";
    SoapySDR_free(text);
    return out;
}

// Compared member by member with exact doubles. The stream operator below lets a failed comparison
// print the gain instead of raw bytes.
struct GainSpec {
    std::string name;
    double minimum, maximum, step;
    bool operator==(const GainSpec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const GainSpec& g) {
    return out << g.name << " " << g.minimum << ".." << g.maximum << "/" << g.step;
}

// What a radio says about itself through SoapySDR.
struct RadioFacts {
    std::string driver;
    std::vector<double> rates;
    // Minimum and maximum of each range; a range with equal ends is a single fixed rate, as with
    // airspy's 2.5 and 10 MHz.
    std::vector<std::pair<double, double>> rate_ranges;
    double start_rate;
    std::vector<GainSpec> gains;
    // The sum of the elements' spans, not of their maxima: sdrplay's IFGR 20 to 59 and RFGR 0 to 9
    // give 39 + 9 = 48.
    double overall_gain_max;
    std::vector<std::string> antennas;
    std::string native_format;
    double full_scale;
    std::vector<double> bandwidths;
    std::vector<std::string> settings;
    int16_t cs16_peak;  // a sample beyond full scale read as CS16
};

struct ProfileCase {
    std::string args;
    RadioFacts facts;
};

// The initialisers follow the order of RadioFacts, and the first entry is the synth without a
// profile. The overall gains can be checked against the elements: airspy 15 + 15 + 15 = 45, hackrf
// 14 + 40 + 62 = 116. The last number is 32767 except for airspy, whose CS16 samples stop at 2047,
// one below its full scale of 2048.
const ProfileCase profile_cases[] = {
    {"", {"synth", {250e3, 500e3, 1e6, 2e6, 2.4e6, 3.2e6}, {{1e3, 64e6}}, 2.4e6, {{"TUNER", 0, 50, 1}}, 50, {},
          "CF32", 1.0, {}, {}, 32767}},
    {"profile=rtlsdr",
     {"rtlsdr", {250000, 1024000, 1536000, 1792000, 1920000, 2048000, 2160000, 2560000, 2880000, 3200000},
      {{225001, 300000}, {900001, 3200000}}, 2.4e6, {{"TUNER", 0, 49.6, 0}}, 49.6, {"RX"}, "CS8", 128, {},
      {"direct_samp", "offset_tune", "iq_swap", "digital_agc", "biastee", "testmode"}, 32767}},
    {"profile=airspy",
     {"airspy", {2.5e6, 10e6}, {{2.5e6, 2.5e6}, {10e6, 10e6}}, 2.5e6,
      {{"LNA", 0, 15, 1}, {"MIX", 0, 15, 1}, {"VGA", 0, 15, 1}}, 45, {"RX"}, "CS16", 2048, {},
      {"biastee", "bitpack"}, 2047}},
    {"profile=hackrf",
     {"hackrf", {1e6, 2e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e6, 9e6, 10e6, 11e6, 12e6, 13e6, 14e6, 15e6, 16e6, 17e6,
                 18e6, 19e6, 20e6},
      {{1e6, 20e6}}, 2.4e6, {{"AMP", 0, 14, 14}, {"LNA", 0, 40, 8}, {"VGA", 0, 62, 2}}, 116, {"TX/RX"}, "CS8",
      128, {1.75e6, 2.5e6, 3.5e6, 5e6, 5.5e6, 6e6, 7e6, 8e6, 9e6, 10e6, 12e6, 14e6, 15e6, 20e6, 24e6, 28e6},
      {"bias_tx"}, 32767}},
    {"profile=sdrplay",
     {"sdrplay", {62500, 125000, 250000, 500000, 1e6, 2e6, 2.048e6, 3e6, 4e6, 5e6, 6e6, 7e6, 8e6, 9e6, 10e6},
      {{62500, 62500}, {125000, 125000}, {250000, 250000}, {500000, 500000}, {1e6, 1e6}, {2e6, 10e6}}, 2.4e6,
      {{"IFGR", 20, 59, 1}, {"RFGR", 0, 9, 1}}, 48, {"Antenna A", "Antenna B", "Hi-Z"}, "CS16", 32768, {},
      {"rfnotch_ctrl", "dabnotch_ctrl", "agc_setpoint", "if_mode", "rf_gain_sel"}, 32767}},
};

// Adds the comma only when there is something to add, so the plain radio's arguments do not end in
// an empty field.
std::string profile_args(const std::string& extra) {
    return "driver=synth,pace=0" + (extra.empty() ? "" : "," + extra);
}

// Reads the device without changing it or opening a stream, so cs16_peak is left unset and the
// caller has to fill it in from a device of its own.
RadioFacts facts_of(SoapySDRDevice* d) {
    RadioFacts f;
    size_t n = 0;
    f.driver = text_of(SoapySDRDevice_getDriverKey(d));
    f.rates = doubles_of([&](size_t* k) { return SoapySDRDevice_listSampleRates(d, SOAPY_SDR_RX, 0, k); });
    SoapySDRRange* ranges = SoapySDRDevice_getSampleRateRange(d, SOAPY_SDR_RX, 0, &n);
    for (size_t i = 0; i < n; ++i) f.rate_ranges.emplace_back(ranges[i].minimum, ranges[i].maximum);
    SoapySDR_free(ranges);
    f.start_rate = SoapySDRDevice_getSampleRate(d, SOAPY_SDR_RX, 0);
    for (const std::string& name : gain_names(d)) {
        const SoapySDRRange r = SoapySDRDevice_getGainElementRange(d, SOAPY_SDR_RX, 0, name.c_str());
        f.gains.push_back({name, r.minimum, r.maximum, r.step});
    }
    const SoapySDRRange overall = SoapySDRDevice_getGainRange(d, SOAPY_SDR_RX, 0);
    // Holds for sdrplay too, whose IFGR element starts at 20: the overall gain counts from the
    // lowest setting.
    EXPECT_EQ(overall.minimum, 0.0);
    f.overall_gain_max = overall.maximum;
    f.antennas = strings_of([&](size_t* k) { return SoapySDRDevice_listAntennas(d, SOAPY_SDR_RX, 0, k); });
    f.native_format = text_of(SoapySDRDevice_getNativeStreamFormat(d, SOAPY_SDR_RX, 0, &f.full_scale));
    f.bandwidths = doubles_of([&](size_t* k) { return SoapySDRDevice_listBandwidths(d, SOAPY_SDR_RX, 0, k); });
    SoapySDRArgInfo* info = SoapySDRDevice_getSettingInfo(d, &n);
    for (size_t i = 0; i < n; ++i) f.settings.push_back(info[i].key);
    SoapySDRArgInfoList_clear(info, n);
    return f;
}

// The counter signal's second sample, (1, -1), is full scale: as CS16 it shows the scale.
int16_t cs16_peak(const std::string& args) {
    Device d(args + ",signal=counter");
    d.start(SOAPY_SDR_CS16);
    int16_t iq[4] = {};
    void* buffers[] = {iq};
    int flags = 0;
    long long time_ns = 0;
    EXPECT_EQ(SoapySDRDevice_readStream(d.get(), d.stream(), buffers, 2, &flags, &time_ns, 100000), 2);
    EXPECT_EQ(iq[3], -iq[2]);
    return iq[2];
}

TEST(DeviceModuleProfiles, EachProfileIsItsRadioToSoapySdr) {
    for (const ProfileCase& c : profile_cases) {
        SCOPED_TRACE(c.args);
        Device d(profile_args(c.args));
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        RadioFacts f = facts_of(d.get());
        f.cs16_peak = cs16_peak(profile_args(c.args));
        const RadioFacts& e = c.facts;
        EXPECT_EQ(f.driver, e.driver);
        SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(d.get());
        EXPECT_STREQ(SoapySDRKwargs_get(&info, "driver"), e.driver.c_str());
        SoapySDRKwargs_clear(&info);
        EXPECT_EQ(f.rates, e.rates);
        EXPECT_EQ(f.rate_ranges, e.rate_ranges);
        EXPECT_EQ(f.start_rate, e.start_rate);
        EXPECT_EQ(f.gains, e.gains);
        EXPECT_DOUBLE_EQ(f.overall_gain_max, e.overall_gain_max);
        EXPECT_EQ(f.antennas, e.antennas);
        EXPECT_EQ(f.native_format, e.native_format);
        EXPECT_EQ(f.full_scale, e.full_scale);
        EXPECT_EQ(f.bandwidths, e.bandwidths);
        EXPECT_EQ(f.settings, e.settings);
        EXPECT_EQ(f.cs16_peak, e.cs16_peak);
        // Every listed rate is one the radio takes.
        for (double rate : e.rates) {
            EXPECT_EQ(SoapySDRDevice_setSampleRate(d.get(), SOAPY_SDR_RX, 0, rate), 0) << rate;
        }
        if (!e.antennas.empty()) {
            EXPECT_EQ(text_of(SoapySDRDevice_getAntenna(d.get(), SOAPY_SDR_RX, 0)), e.antennas[0]);
        }
    }
}

TEST(DeviceModuleProfiles, SettingsOfEachTypeReadBackAsWritten) {
    Device d(profile_args("profile=sdrplay"));
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    const struct {
        const char* key;
        SoapySDRArgInfoType type;
        const char* start;
        const char* written;
    } cases[] = {
        {"rfnotch_ctrl", SOAPY_SDR_ARG_INFO_BOOL, "false", "true"},
        {"agc_setpoint", SOAPY_SDR_ARG_INFO_INT, "-30", "-45"},
        {"if_mode", SOAPY_SDR_ARG_INFO_STRING, "Zero-IF", "450kHz"},
        {"rf_gain_sel", SOAPY_SDR_ARG_INFO_FLOAT, "4", "7.5"},
    };
    size_t n = 0;
    SoapySDRArgInfo* info = SoapySDRDevice_getSettingInfo(d.get(), &n);
    // Checks for each setting the listed default, the value read at the start and the value read
    // after a write. found points into info, so the list is freed after the loop.
    for (const auto& c : cases) {
        const SoapySDRArgInfo* found =
            std::find_if(info, info + n, [&](const SoapySDRArgInfo& i) { return std::string(i.key) == c.key; });
        ASSERT_NE(found, info + n) << c.key;
        EXPECT_EQ(found->type, c.type) << c.key;
        EXPECT_STREQ(found->value, c.start) << c.key;
        EXPECT_EQ(text_of(SoapySDRDevice_readSetting(d.get(), c.key)), c.start) << c.key;
        EXPECT_EQ(SoapySDRDevice_writeSetting(d.get(), c.key, c.written), 0) << c.key << ": " << last_error();
        EXPECT_EQ(text_of(SoapySDRDevice_readSetting(d.get(), c.key)), c.written) << c.key;
    }
    SoapySDRArgInfoList_clear(info, n);

    Device rtl(profile_args("profile=rtlsdr"));
    info = SoapySDRDevice_getSettingInfo(rtl.get(), &n);
    ASSERT_GE(n, 1u);
    EXPECT_STREQ(info[0].key, "direct_samp");
    EXPECT_EQ(info[0].type, SOAPY_SDR_ARG_INFO_STRING);
    // options and optionNames run in parallel, numOptions long: value 0 is shown as Off, 1 as
    // I-ADC and 2 as Q-ADC.
    EXPECT_EQ(std::vector<std::string>(info[0].options, info[0].options + info[0].numOptions),
              (std::vector<std::string>{"0", "1", "2"}));
    EXPECT_EQ(std::vector<std::string>(info[0].optionNames, info[0].optionNames + info[0].numOptions),
              (std::vector<std::string>{"Off", "I-ADC", "Q-ADC"}));
    SoapySDRArgInfoList_clear(info, n);
}

// Everything a refused call could have changed.
std::string radio_state(SoapySDRDevice* d) {
    // Builds one line of text from rate, antenna, gain elements and settings, so two snapshots can
    // be compared at once and a mismatch shows which part changed.
    std::ostringstream state;
    size_t n = 0;
    state << SoapySDRDevice_getSampleRate(d, SOAPY_SDR_RX, 0) << " "
          << text_of(SoapySDRDevice_getAntenna(d, SOAPY_SDR_RX, 0));
    for (const std::string& name : gain_names(d))
        state << " " << name << "=" << SoapySDRDevice_getGainElement(d, SOAPY_SDR_RX, 0, name.c_str());
    SoapySDRArgInfo* info = SoapySDRDevice_getSettingInfo(d, &n);
    for (size_t i = 0; i < n; ++i) state << " " << info[i].key << "=" << text_of(SoapySDRDevice_readSetting(d, info[i].key));
    SoapySDRArgInfoList_clear(info, n);
    return state.str();
}

TEST(DeviceModuleProfiles, RefusesWhatItsRadioDoesNotHaveAndKeepsItsState) {
    // The texts name the radio, the refused value and what would be accepted. Some values miss by
    // a single rule: -30.5 is in range but not whole, 5 is whole but above 0, and 1 is no boolean
    // here, as that type takes true or false.
    const struct {
        const char* profile;
        std::function<int(SoapySDRDevice*)> call;
        const char* error;
    } cases[] = {
        {"sdrplay", [](SoapySDRDevice* d) { return SoapySDRDevice_setAntenna(d, SOAPY_SDR_RX, 0, "Antenna C"); },
         "sdrplay: no antenna 'Antenna C' (Antenna A, Antenna B, Hi-Z)"},
        {"rtlsdr", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "agc", "true"); },
         "rtlsdr: no setting 'agc' (direct_samp, offset_tune, iq_swap, digital_agc, biastee, testmode)"},
        {"rtlsdr", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "biastee", "1"); },
         "rtlsdr: invalid value for setting biastee: '1' (expected true or false)"},
        {"rtlsdr", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "direct_samp", "3"); },
         "rtlsdr: invalid value for setting direct_samp: '3' (expected one of 0, 1, 2)"},
        {"sdrplay", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "agc_setpoint", "-30.5"); },
         "sdrplay: invalid value for setting agc_setpoint: '-30.5' (expected a whole number from -60 to 0)"},
        {"sdrplay", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "agc_setpoint", "5"); },
         "sdrplay: invalid value for setting agc_setpoint: '5' (expected a whole number from -60 to 0)"},
        {"sdrplay", [](SoapySDRDevice* d) { return SoapySDRDevice_writeSetting(d, "rf_gain_sel", "nine"); },
         "sdrplay: invalid value for setting rf_gain_sel: 'nine' (expected a number from 0 to 9)"},
        {"airspy", [](SoapySDRDevice* d) { return SoapySDRDevice_setSampleRate(d, SOAPY_SDR_RX, 0, 2.4e6); },
         "airspy: sample rate not offered: 2400000 (2500000 Hz, 10000000 Hz)"},
        {"rtlsdr", [](SoapySDRDevice* d) { return SoapySDRDevice_setSampleRate(d, SOAPY_SDR_RX, 0, 500e3); },
         "rtlsdr: sample rate not offered: 500000 (225001 to 300000 Hz, 900001 to 3200000 Hz)"},
        {"airspy", [](SoapySDRDevice* d) { return SoapySDRDevice_setGainElement(d, SOAPY_SDR_RX, 0, "TUNER", 5); },
         "airspy: no gain element 'TUNER' (LNA, MIX, VGA)"},
    };
    for (const auto& c : cases) {
        Device d(profile_args(std::string("profile=") + c.profile));
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        // Taken after opening and before the refused call. radio_state itself makes library calls,
        // so the error text is checked before the second snapshot.
        const std::string before = radio_state(d.get());
        EXPECT_NE(c.call(d.get()), 0) << c.error;
        EXPECT_EQ(last_error(), c.error);
        EXPECT_EQ(radio_state(d.get()), before) << c.error;
    }
    for (const auto& [args, error] : std::vector<std::pair<std::string, std::string>>{
             {"profile=bogus", "invalid value for profile: 'bogus' (expected rtlsdr, airspy, hackrf or sdrplay)"},
             {"profile=airspy,rate=2.4e6", "airspy: sample rate not offered: 2400000 (2500000 Hz, 10000000 Hz)"}}) {
        Device d(profile_args(args));
        EXPECT_EQ(d.get(), nullptr) << args;
        EXPECT_NE(d.open_error().find(error), std::string::npos) << d.open_error();
    }
}

TEST(DeviceModuleProfiles, OverallGainFillsTheElementsInOrderAndSetsTheBandsLevel) {
    // Each element takes what it can, in list order, and the rest goes to the next. airspy at 20
    // dB: LNA 15, MIX 5, VGA 0; at 99 dB the elements stop at 45. sdrplay at 45 dB: IFGR takes its
    // span of 39, ending at 59, and RFGR the remaining 6. hackrf at 69.6 dB: 14, then 40, then
    // 15.6, which the 2 dB step rounds to 16, so 70 is read back.
    const struct {
        const char* profile;
        double overall;
        std::vector<double> elements;
        double read_back;
    } cases[] = {
        {"airspy", 20, {15, 5, 0}, 20},
        {"airspy", 99, {15, 15, 15}, 45},
        {"hackrf", 20, {14, 8, 0}, 22},  // 6 dB more rounds to the LNA's next 8 dB step
        {"hackrf", 69.6, {14, 40, 16}, 70},  // the start: 60 % of 116 dB
        {"sdrplay", 45, {59, 6}, 45},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.profile) + " " + std::to_string(c.overall));
        Device d(profile_args(std::string("profile=") + c.profile));
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        ASSERT_EQ(SoapySDRDevice_setGain(d.get(), SOAPY_SDR_RX, 0, c.overall), 0) << last_error();
        std::vector<double> elements;
        for (const std::string& name : gain_names(d.get()))
            elements.push_back(SoapySDRDevice_getGainElement(d.get(), SOAPY_SDR_RX, 0, name.c_str()));
        EXPECT_EQ(elements, c.elements);
        EXPECT_DOUBLE_EQ(SoapySDRDevice_getGain(d.get(), SOAPY_SDR_RX, 0), c.read_back);
    }

    // The band follows the overall gain mapped onto the plain radio's 0 to 50 dB:
    // an airspy at its start (27 of 45 dB), at 9 dB and at 45 dB delivers what
    // the plain radio does at 30, 10 and 50 dB.
    const auto band = [](const std::string& args, const std::function<void(SoapySDRDevice*)>& adjust) {
        // The adjustment comes before the stream starts, so the 4096 samples are taken at one
        // gain. 2.5 MHz is a rate that airspy offers, and the seed, left at its default on both
        // sides, makes the bands comparable sample by sample.
        Device d(profile_args("rate=2500000," + args));
        adjust(d.get());
        d.start();
        return d.read_all(4096);
    };
    const auto nothing = [](SoapySDRDevice*) {};
    EXPECT_EQ(band("profile=airspy", nothing), band("gain=30", nothing));
    EXPECT_EQ(band("profile=airspy",
                   [](SoapySDRDevice* d) {
                       // At the start the 27 dB are LNA 15 and MIX 12. Clearing MIX and lowering
                       // LNA to 9 leaves 9 of 45 dB, one fifth, which maps to 10 of 50 dB.
                       SoapySDRDevice_setGainElement(d, SOAPY_SDR_RX, 0, "MIX", 0);
                       SoapySDRDevice_setGainElement(d, SOAPY_SDR_RX, 0, "LNA", 9);
                   }),
              band("gain=10", nothing));
    EXPECT_EQ(band("profile=airspy", [](SoapySDRDevice* d) { SoapySDRDevice_setGain(d, SOAPY_SDR_RX, 0, 45); }),
              band("gain=50", nothing));
}

TEST(DeviceModuleProfiles, CallLogHasTheNewSettersAndThePlainRadioKeepsItsLines) {
    // Log lines carry the direction (1 is receive) and the channel, then the asked value, also
    // when the call is refused or rounded: Antenna B and 6500000 appear although the radio took
    // neither. Numbers are written in the shorter of fixed and exponent form, so 5 MHz is 5e+06
    // while 6.5 MHz, equally long both ways, stays 6500000.
    const struct {
        const char* profile;
        const char* expected;
        std::pair<double, double> bandwidths;  // read back after each setBandwidth
    } cases[] = {
        {"profile=hackrf",
         "make\nsetGainElement 1 0 LNA 16\nsetGain 1 0 20\nsetAntenna 1 0 TX/RX\nsetAntenna 1 0 Antenna B\n"
         "writeSetting bias_tx true\nsetBandwidth 1 0 5e+06\nsetBandwidth 1 0 6500000\nunmake\n",
         {5e6, 6e6}},
        // The plain radio: a gain element is the overall gain, the rest is SoapySDR's default.
        {"", "make\nsetGain 1 0 16\nsetGain 1 0 20\nunmake\n", {0, 0}},
    };
    for (const auto& c : cases) {
        const std::string log = temp_path("profile_calls.log");
        fs::remove(log);
        {
            // The inner scope matters: unmake is logged when d is destroyed, and the file is
            // compared after that.
            Device d(profile_args(std::string(c.profile) + (*c.profile ? "," : "") + "call_log=" + log));
            ASSERT_NE(d.get(), nullptr) << d.open_error();
            SoapySDRDevice_setGainElement(d.get(), SOAPY_SDR_RX, 0, "LNA", 16);
            SoapySDRDevice_setGain(d.get(), SOAPY_SDR_RX, 0, 20);
            SoapySDRDevice_setAntenna(d.get(), SOAPY_SDR_RX, 0, "TX/RX");
            SoapySDRDevice_setAntenna(d.get(), SOAPY_SDR_RX, 0, "Antenna B");  // refused by the hackrf
            SoapySDRDevice_writeSetting(d.get(), "bias_tx", "true");
            SoapySDRDevice_setBandwidth(d.get(), SOAPY_SDR_RX, 0, 5e6);
            const double five = SoapySDRDevice_getBandwidth(d.get(), SOAPY_SDR_RX, 0);
            SoapySDRDevice_setBandwidth(d.get(), SOAPY_SDR_RX, 0, 6.5e6);  // the widest listed below: 6 MHz
            const double six = SoapySDRDevice_getBandwidth(d.get(), SOAPY_SDR_RX, 0);
            EXPECT_EQ(std::make_pair(five, six), c.bandwidths) << c.profile;
        }
        EXPECT_EQ(read_text(log), c.expected) << c.profile;
        fs::remove(log);
    }
}

// ---------------------------------------------------------------- fault injection

TEST(DeviceModuleFaults, FailOpenMakesTheFactoryFailWithTheText) {
    Device d("driver=synth,fail_open=radio on fire");
    EXPECT_EQ(d.get(), nullptr);
    EXPECT_NE(d.open_error().find("radio on fire"), std::string::npos) << d.open_error();
}

TEST(DeviceModuleFaults, MalformedArgumentValuesRefuseToOpen) {
    // Values out of range (bits=1 and 25, phase 90), of the wrong sign (read_error=4, rate=-5) or
    // of the wrong form (0.1+j without digits before the j) stop the open instead of falling back
    // to a default.
    for (const std::string args : {"driver=synth,seed=abc", "driver=synth,read_error=4", "driver=synth,pace=maybe",
                                   "driver=synth,rate=-5", "driver=synth,signal=sawtooth", "driver=synth,impulses=-1",
                                   "driver=synth,dc_offset=2", "driver=synth,dc_offset=0.1+j", "driver=synth,iq_gain=0.9",
                                   "driver=synth,iq_phase_deg=90", "driver=synth,bits=1", "driver=synth,bits=25",
                                   "driver=synth,hw_correction=2", "driver=synth,hw_correction=both",
                                   "driver=synth,unplug_kind=sometimes"}) {
        Device d(args);
        EXPECT_EQ(d.get(), nullptr) << args;
        EXPECT_NE(d.open_error().find("invalid value"), std::string::npos) << args << ": " << d.open_error();
    }
}

TEST(DeviceModuleFaults, KeyedDurationRangesOutsideTheirLimitsRefuseToOpen) {
    // One number stands for LOW and HIGH alike, and both limits are included: 0.001 and 3600 pass,
    // 0.0009 and 3601 do not. An equal pair such as 2:2 is a valid range, a reversed one is not.
    const struct {
        const char* value;
        bool accepted;
    } cases[] = {{"0.001", true}, {"3600", true}, {"0.001:3600", true}, {"2:2", true}, {"1e-3:1e3", true},
                 {"0", false}, {"0.0009", false}, {"-1:2", false}, {"3:2", false}, {"1:3601", false},
                 {"nan", false}, {"1:inf", false}, {"1:", false}, {":2", false}, {"1:2:3", false},
                 {"1-2", false}, {"abc", false}};
    for (const char* key : {"keyed_on_s", "keyed_off_s"}) {
        for (const auto& c : cases) {
            Device d(std::string("driver=synth,keyed=2,") + key + "=" + c.value);
            EXPECT_EQ(d.get() != nullptr, c.accepted) << key << "=" << c.value << ": " << d.open_error();
            if (c.accepted) continue;
            const std::string message = std::string("invalid value for ") + key + ": '" + c.value +
                                        "' (expected seconds LOW:HIGH or one number, 0.001 <= LOW <= HIGH <= 3600)";
            EXPECT_NE(d.open_error().find(message), std::string::npos) << d.open_error();
        }
    }
}

// Pairs the option that makes a setter fail with a call of that setter. The lambdas capture
// nothing, so they convert to the plain function pointer.
struct SetterCase {
    const char* key;
    int (*call)(SoapySDRDevice*);
};

const SetterCase setter_cases[] = {
    {"fail_frequency", [](SoapySDRDevice* d) { return SoapySDRDevice_setFrequency(d, SOAPY_SDR_RX, 0, 101e6, nullptr); }},
    {"fail_sample_rate", [](SoapySDRDevice* d) { return SoapySDRDevice_setSampleRate(d, SOAPY_SDR_RX, 0, 1e6); }},
    {"fail_gain_mode", [](SoapySDRDevice* d) { return SoapySDRDevice_setGainMode(d, SOAPY_SDR_RX, 0, false); }},
    {"fail_gain", [](SoapySDRDevice* d) { return SoapySDRDevice_setGain(d, SOAPY_SDR_RX, 0, 20.0); }},
};

TEST(DeviceModuleFaults, SettersFailWithTheirTextAfterTheAllowedSuccesses) {
    for (const auto& c : setter_cases) {
        // fail_after=0 fails the first call; fail_after=2 lets two through and fails the third and
        // the one after it. The injected text arrives unchanged as the last error.
        for (int allowed : {0, 2}) {
            Device d(std::string("driver=synth,pace=0,") + c.key + "=no " + c.key + ",fail_after=" +
                     std::to_string(allowed));
            ASSERT_NE(d.get(), nullptr) << d.open_error();
            for (int i = 0; i < allowed; ++i) EXPECT_EQ(c.call(d.get()), 0) << c.key << " call " << i;
            EXPECT_NE(c.call(d.get()), 0) << c.key;
            EXPECT_EQ(last_error(), std::string("no ") + c.key);
            EXPECT_NE(c.call(d.get()), 0) << c.key << " keeps failing";
        }
    }
}

TEST(DeviceModuleFaults, IdentityAndGainRangeQueriesFailAsAsked) {
    {
        Device d("driver=synth,no_gain_range=1");
        // The returned range cannot tell failure from a real range, so the status is the thing
        // checked.
        SoapySDRDevice_getGainRange(d.get(), SOAPY_SDR_RX, 0);
        EXPECT_NE(SoapySDRDevice_lastStatus(), 0);
        EXPECT_FALSE(last_error().empty());
    }
    {
        // Here the query succeeds but its answer lacks the driver entry, for which
        // SoapySDRKwargs_get returns null; the hardware key is replaced by the given text.
        Device d("driver=synth,hw_info=nodriver,hw_key=XYZ");
        SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(d.get());
        EXPECT_EQ(SoapySDRDevice_lastStatus(), 0);
        EXPECT_EQ(SoapySDRKwargs_get(&info, "driver"), nullptr);
        SoapySDRKwargs_clear(&info);
        char* key = SoapySDRDevice_getHardwareKey(d.get());
        EXPECT_EQ(SoapySDRDevice_lastStatus(), 0);
        EXPECT_STREQ(key, "XYZ");
        SoapySDR_free(key);
    }
    {
        Device d("driver=synth,fail_hw_info=1,fail_hw_key=1");
        SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(d.get());
        EXPECT_NE(SoapySDRDevice_lastStatus(), 0);
        SoapySDRKwargs_clear(&info);
        char* key = SoapySDRDevice_getHardwareKey(d.get());
        EXPECT_NE(SoapySDRDevice_lastStatus(), 0);
        SoapySDR_free(key);
    }
}

TEST(DeviceModuleFaults, ReadErrorCarriesItsTextIntoLastError) {
    // Two reads succeed, then the reads that follow return -4, which is SOAPY_SDR_OVERFLOW, with
    // the given text as the last error.
    Device d("driver=synth,pace=0,read_error=-4,read_error_after=2,read_error_text=overflow in the tuner");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    std::vector<Sample> block;
    EXPECT_EQ(d.read(block, 512), 512);
    EXPECT_EQ(d.read(block, 512), 512);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(d.read(block, 512), SOAPY_SDR_OVERFLOW);
        EXPECT_EQ(last_error(), "overflow in the tuner");
    }
}

TEST(DeviceModuleFaults, ReadErrorHasADefaultText) {
    // Without read_error_after the first read fails already, and without read_error_text a
    // standard text is used.
    Device d("driver=synth,pace=0,read_error=-7");
    d.start();
    std::vector<Sample> block;
    EXPECT_EQ(d.read(block, 64), -7);
    EXPECT_EQ(last_error(), "injected read error");
}

TEST(DeviceModuleFaults, TimeoutsComeAfterTheGivenReadsAndThenStop) {
    // The counter signal shows what the time-outs cost: the first read delivers samples 0 to 99,
    // two reads time out, and the next one starts at 100.
    Device d("driver=synth,pace=0,signal=counter,timeout_after=1,timeout_count=2,timeout_wait_ms=1");
    d.start();
    std::vector<Sample> block;
    EXPECT_EQ(d.read(block, 100), 100);
    EXPECT_EQ(d.read(block, 100), SOAPY_SDR_TIMEOUT);
    EXPECT_EQ(d.read(block, 100), SOAPY_SDR_TIMEOUT);
    ASSERT_EQ(d.read(block, 100), 100);
    EXPECT_EQ(block[0], Sample(100.0f, -100.0f)) << "no samples lost to the timeouts";
}

TEST(DeviceModuleFaults, IsolatedOverflowsLoseTheirReadsSamplesAndTheStreamGoesOn) {
    // Eight reads of 100 samples each: what each returns, and where the
    // counter of the next delivered read starts (the lost reads' samples are gone).
    struct Case {
        const char* args;
        std::vector<int> results;
    };
    // overflow_every=3 hits reads 3 and 6, overflow_every=1 hits each read, and overflow_after=2
    // hits the third read once and lets the rest through.
    const Case cases[] = {
        {"overflow_every=3", {100, 100, SOAPY_SDR_OVERFLOW, 100, 100, SOAPY_SDR_OVERFLOW, 100, 100}},
        {"overflow_every=1", std::vector<int>(8, SOAPY_SDR_OVERFLOW)},
        {"overflow_after=2", {100, 100, SOAPY_SDR_OVERFLOW, 100, 100, 100, 100, 100}},
        {"overflow_after=0", {SOAPY_SDR_OVERFLOW, 100, 100, 100, 100, 100, 100, 100}},
    };
    for (const Case& c : cases) {
        Device d(std::string("driver=synth,pace=0,signal=counter,") + c.args);
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        d.start();
        std::vector<Sample> block;
        for (std::size_t i = 0; i < c.results.size(); ++i) {
            ASSERT_EQ(d.read(block, 100), c.results[i]) << c.args << " read " << i;
            if (c.results[i] > 0) {
                // A lost read still advances the counter by its 100 samples, so read i starts at
                // 100 * i whether or not earlier reads were lost; with overflow_every=3 the fourth
                // read starts at 300, not 200.
                const float first = static_cast<float>(100 * i);
                EXPECT_EQ(block.front(), Sample(first, -first)) << c.args << " read " << i;
            }
        }
    }
    // An interval of 0 is refused at open. The temporary device is released at the end of the
    // statement.
    EXPECT_EQ(Device("driver=synth,overflow_every=0").get(), nullptr);
}

TEST(DeviceModuleFaults, TimeoutsWithoutCountLastForever) {
    Device d("driver=synth,pace=0,timeout_after=0,timeout_wait_ms=1");
    d.start();
    std::vector<Sample> block;
    // With no timeout_count the stream does not recover; five reads in a row time out, starting
    // with the first because timeout_after is 0.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(d.read(block, 100), SOAPY_SDR_TIMEOUT);
}

// ---------------------------------------------------------------- stream content

TEST(DeviceModuleSynth, CounterCountsFromStreamSetUpAcrossReadsAndWraps) {
    Device d("driver=synth,pace=0,signal=counter");
    d.start();
    std::vector<Sample> block;
    uint64_t k = 0;
    bool wrapped_seen = false;
    // 16777216 is 2^24, up to which a float holds each integer exactly, so the values can be
    // compared with ==. Reads of 4099 samples do not divide it: 4093 of them make 16777207, so the
    // wrap falls on the tenth sample of the next read, not on a boundary.
    while (k < 16777216 + 5000) {
        const int n = d.read(block, 4099);
        ASSERT_EQ(n, 4099);
        for (const Sample& s : block) {
            const auto expected = static_cast<float>(k % 16777216);
            ASSERT_EQ(s, Sample(expected, -expected)) << "sample " << k;
            wrapped_seen |= k == 16777216;
            ++k;
        }
    }
    EXPECT_TRUE(wrapped_seen);
}

// A network server reads before its client activates the stream: that is a
// quiet radio, not a failed one.
TEST(DeviceModuleSynth, ReadingBeforeActivationTimesOut) {
    Device device("driver=synth,pace=0");
    const size_t channel = 0;
    // Sets the stream up by hand because Device::start would activate it as well.
    SoapySDRStream* stream = SoapySDRDevice_setupStream(device.get(), SOAPY_SDR_RX, SOAPY_SDR_CF32, &channel, 1, nullptr);
    ASSERT_NE(stream, nullptr) << last_error();
    std::vector<Sample> buffer(64);
    void* buffers[] = {buffer.data()};
    int flags = 0;
    long long time_ns = 0;
    EXPECT_EQ(SoapySDRDevice_readStream(device.get(), stream, buffers, 64, &flags, &time_ns, 1000), SOAPY_SDR_TIMEOUT);
    // Device does not know this stream, so its destructor would not close it.
    SoapySDRDevice_closeStream(device.get(), stream);
}

TEST(DeviceModuleSynth, SamplesPerReadCapsEveryRead) {
    // Columns: the cap, the size asked for and the expected result, which is the smaller of the
    // two. The counter then shows that a capped read drops nothing: the next one starts where it
    // ended.
    const std::vector<std::tuple<size_t, size_t, int>> cases{{1000, 4096, 1000}, {1000, 300, 300}, {1, 64, 1}};
    for (const auto& [per_read, asked, expected] : cases) {
        Device d("driver=synth,pace=0,signal=counter,samples_per_read=" + std::to_string(per_read));
        d.start();
        std::vector<Sample> block;
        float next = 0;
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(d.read(block, asked), expected) << per_read << " " << asked;
            EXPECT_EQ(block.front().real(), next);
            next += static_cast<float>(expected);
        }
    }
}

TEST(DeviceModuleSynth, SameSeedGivesSameBandAndCs16MatchesCf32) {
    std::vector<Sample> first;
    {
        Device d("driver=synth,pace=0,seed=5");
        d.start();
        first = d.read_all(5000);
    }
    std::vector<int16_t> shorts(2 * 5000);
    {
        Device d("driver=synth,pace=0,seed=5");
        d.start(SOAPY_SDR_CS16);
        void* buffers[] = {shorts.data()};
        int flags = 0;
        long long time_ns = 0;
        ASSERT_EQ(SoapySDRDevice_readStream(d.get(), d.stream(), buffers, 5000, &flags, &time_ns, 100000), 5000);
    }
    for (size_t i = 0; i < first.size(); ++i) {
        // CS16 is scaled by 32767, and the tolerance of one step allows for the rounding of the
        // conversion.
        ASSERT_NEAR(shorts[2 * i], first[i].real() * 32767.0f, 1.0) << i;
        ASSERT_NEAR(shorts[2 * i + 1], first[i].imag() * 32767.0f, 1.0) << i;
    }
    // Guards against a band that ignores its seed, which would pass the comparison above.
    Device other("driver=synth,pace=0,seed=6");
    other.start();
    EXPECT_NE(other.read_all(5000), first);
}

// A SoapyRemote server opens the device's stream in the client's wire format:
// an 8-bit link needs CS8 from the device itself.
TEST(DeviceModuleSynth, OffersCs8ScaledTo127AndClamped) {
    Device listing("driver=synth,pace=0");
    size_t count = 0;
    char** formats = SoapySDRDevice_getStreamFormats(listing.get(), SOAPY_SDR_RX, 0, &count);
    std::vector<std::string> names(formats, formats + count);
    SoapySDRStrings_clear(&formats, count);
    EXPECT_NE(std::find(names.begin(), names.end(), SOAPY_SDR_CS8), names.end());

    std::vector<Sample> reference;
    {
        Device d("driver=synth,pace=0,seed=5");
        d.start();
        reference = d.read_all(5000);
    }
    const auto read_cs8 = [](const std::string& args, size_t samples) {
        Device d(args);
        d.start(SOAPY_SDR_CS8);
        std::vector<int8_t> bytes(2 * samples);
        void* buffers[] = {bytes.data()};
        int flags = 0;
        long long time_ns = 0;
        EXPECT_EQ(SoapySDRDevice_readStream(d.get(), d.stream(), buffers, samples, &flags, &time_ns, 100000),
                  static_cast<int>(samples))
            << last_error();
        return bytes;
    };
    const std::vector<int8_t> band = read_cs8("driver=synth,pace=0,seed=5", 5000);
    for (size_t i = 0; i < reference.size(); ++i) {
        // A tolerance of half a step means that values are rounded to the nearest step of 1/127,
        // not cut off.
        ASSERT_NEAR(band[2 * i], reference[i].real() * 127.0f, 0.5f) << i;
        ASSERT_NEAR(band[2 * i + 1], reference[i].imag() * 127.0f, 0.5f) << i;
    }
    // The counter signal (k, -k) is far beyond full scale after its first sample.
    const std::vector<int8_t> counter = read_cs8("driver=synth,pace=0,signal=counter", 4);
    // The samples are (0, 0), (1, -1), (2, -2) and (3, -3): full scale gives 127, and the larger
    // ones are clamped to the same value. The negative side stops at -127, so -128 does not
    // appear.
    EXPECT_EQ(counter, (std::vector<int8_t>{0, 0, 127, -127, 127, -127, 127, -127}));
}

// ---------------------------------------------------------------- call log

TEST(DeviceModuleCallLog, RecordsEveryCallInOrder) {
    const std::string log = temp_path("calls.log");
    fs::remove(log);
    {
        // call_log_reads=1 adds the readStream lines, which are left out by default. The device
        // lives in its own scope so that the lines of its release are written before the log is
        // read.
        Device d("driver=synth,pace=0,call_log_reads=1,call_log=" + log);
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        SoapySDRKwargs info = SoapySDRDevice_getHardwareInfo(d.get());
        SoapySDRKwargs_clear(&info);
        SoapySDR_free(SoapySDRDevice_getHardwareKey(d.get()));
        SoapySDRDevice_getGainRange(d.get(), SOAPY_SDR_RX, 0);
        SoapySDRDevice_setFrequency(d.get(), SOAPY_SDR_RX, 0, 99999000.01, nullptr);
        SoapySDRDevice_setSampleRate(d.get(), SOAPY_SDR_RX, 0, 2.4e6);
        SoapySDRDevice_setGainMode(d.get(), SOAPY_SDR_RX, 0, false);
        SoapySDRDevice_setGain(d.get(), SOAPY_SDR_RX, 0, 12.5);
        SoapySDRDevice_setGainMode(d.get(), SOAPY_SDR_RX, 0, true);
        d.start();
        std::vector<Sample> block;
        d.read(block, 1024, 1000000);
    }
    // The last three lines come from Device's destructor. Gain modes are logged as 0 and 1, and
    // 99999000.01 keeps its decimals.
    EXPECT_EQ(read_text(log),
              "make\n"
              "getHardwareInfo\n"
              "getHardwareKey\n"
              "getGainRange 1 0\n"
              "setFrequency 1 0 99999000.01\n"
              "setSampleRate 1 0 2400000\n"
              "setGainMode 1 0 0\n"
              "setGain 1 0 12.5\n"
              "setGainMode 1 0 1\n"
              "setupStream 1 CF32 0 0\n"
              "activateStream 0 0 0\n"
              "readStream 1024 1000000\n"
              "deactivateStream 0 0\n"
              "closeStream\n"
              "unmake\n");
    fs::remove(log);
}

TEST(DeviceModuleCallLog, LogsFailingCallsAndLeavesReadsOutByDefault) {
    const std::string log = temp_path("calls2.log");
    fs::remove(log);
    {
        Device d("driver=synth,pace=0,fail_frequency=no,call_log=" + log);
        EXPECT_NE(SoapySDRDevice_setFrequency(d.get(), SOAPY_SDR_RX, 0, 1e8, nullptr), 0);
        d.start();
        std::vector<Sample> block;
        d.read(block, 16);
    }
    EXPECT_EQ(read_text(log),
              "make\nsetFrequency 1 0 1e+08\nsetupStream 1 CF32 0 0\nactivateStream 0 0 0\n"
              "deactivateStream 0 0\ncloseStream\nunmake\n");
    fs::remove(log);
}

// ---------------------------------------------------------------- replay

class DeviceModuleReplay : public ::testing::Test {
protected:
    void SetUp() override {
        path_ = temp_path("replay.cf32");
        std::ofstream out(path_, std::ios::binary);
        for (int i = 0; i < 1000; ++i) {
            const float iq[2] = {static_cast<float>(i), 0.5f * static_cast<float>(i)};
            out.write(reinterpret_cast<const char*>(iq), sizeof iq);
        }
        // A metadata file left over would override rate and frequency.
        fs::remove(meta());
    }
    void TearDown() override {
        fs::remove(path_);
        fs::remove(meta());
    }
    // The metadata name is the full data name with a suffix, so the .cf32 stays in it.
    std::string meta() const { return path_ + ".sigmf-meta"; }
    // The temporary stream is closed at the end of the statement, so the text is on disk when a
    // device is opened next.
    void write_meta(const std::string& text) { std::ofstream(meta()) << text; }

    std::string path_;
};

TEST_F(DeviceModuleReplay, LoopsOverTheRecordingByDefault) {
    Device d("driver=replay,pace=0,file=" + path_);
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    const auto samples = d.read_all(2500);
    for (size_t i = 0; i < samples.size(); ++i) {
        // After sample 999 the recording starts again at 0: sample 1000 equals sample 0, and 2500
        // samples cover two and a half rounds.
        const auto k = static_cast<float>(i % 1000);
        ASSERT_EQ(samples[i], Sample(k, 0.5f * k)) << i;
    }
}

TEST_F(DeviceModuleReplay, PlaysOnceThenTimesOut) {
    Device d("driver=replay,pace=0,loop=0,timeout_wait_ms=1,file=" + path_);
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    std::vector<Sample> block;
    ASSERT_EQ(d.read(block, 600), 600);
    // The read at the end of the file is short rather than an error, delivering samples 600 to
    // 999; time-outs follow, as from a radio that has gone quiet.
    ASSERT_EQ(d.read(block, 600), 400);
    EXPECT_EQ(block.back(), Sample(999.0f, 499.5f));
    EXPECT_EQ(d.read(block, 600), SOAPY_SDR_TIMEOUT);
    EXPECT_EQ(d.read(block, 600), SOAPY_SDR_TIMEOUT);
}

TEST_F(DeviceModuleReplay, TakesRateAndFrequencyFromMetadataElseArgumentsElseDefaults) {
    {
        write_meta("{\n  \"global\": {\n    \"core:datatype\": \"cf32_le\",\n    \"core:sample_rate\": 1024000,\n"
                   "    \"core:version\": \"1.0.0\"\n  },\n  \"captures\": [{\n    \"core:sample_start\": 0,\n"
                   "    \"core:frequency\": 433920000.5\n  }],\n  \"annotations\": []\n}\n");
        // Rate and frequency are given both ways, so the values show that the metadata wins over
        // the arguments.
        Device d("driver=replay,rate=2e6,freq=7e6,file=" + path_);
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        EXPECT_EQ(SoapySDRDevice_getSampleRate(d.get(), SOAPY_SDR_RX, 0), 1024000.0);
        EXPECT_EQ(SoapySDRDevice_getFrequency(d.get(), SOAPY_SDR_RX, 0), 433920000.5);
    }
    // With the metadata gone the same arguments count; with neither, the defaults are 2.4 MHz and
    // 100 MHz.
    fs::remove(meta());
    {
        Device d("driver=replay,rate=2e6,freq=7e6,file=" + path_);
        EXPECT_EQ(SoapySDRDevice_getSampleRate(d.get(), SOAPY_SDR_RX, 0), 2e6);
        EXPECT_EQ(SoapySDRDevice_getFrequency(d.get(), SOAPY_SDR_RX, 0), 7e6);
    }
    {
        Device d("driver=replay,file=" + path_);
        EXPECT_EQ(SoapySDRDevice_getSampleRate(d.get(), SOAPY_SDR_RX, 0), 2.4e6);
        EXPECT_EQ(SoapySDRDevice_getFrequency(d.get(), SOAPY_SDR_RX, 0), 100e6);
    }
}

TEST_F(DeviceModuleReplay, MissingOrEmptyFileRefusesToOpenNamingTheFile) {
    const std::string missing = temp_path("missing.cf32");
    Device d("driver=replay,file=" + missing);
    EXPECT_EQ(d.get(), nullptr);
    EXPECT_NE(d.open_error().find(missing), std::string::npos) << d.open_error();

    const std::string empty = temp_path("empty.cf32");
    std::ofstream{empty};
    Device e("driver=replay,file=" + empty);
    EXPECT_EQ(e.get(), nullptr);
    EXPECT_NE(e.open_error().find("no samples"), std::string::npos) << e.open_error();
    fs::remove(empty);

    Device f("driver=replay");
    EXPECT_EQ(f.get(), nullptr);
    EXPECT_NE(f.open_error().find("file="), std::string::npos) << f.open_error();
}

TEST_F(DeviceModuleReplay, ImpairmentsApplyToReplayToo) {
    Device d("driver=replay,pace=0,dc_offset=0.5-0.25j,file=" + path_);
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    const auto samples = d.read_all(1000);
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto k = static_cast<float>(i);
        // The offset and the sample values are exact in binary, so equality can be asked for:
        // sample 3 becomes (3.5, 1.25).
        ASSERT_EQ(samples[i], Sample(k + 0.5f, 0.5f * k - 0.25f)) << i;
    }
}

TEST_F(DeviceModuleReplay, FaultsApplyToReplayToo) {
    Device d("driver=replay,pace=0,read_error=-4,read_error_after=1,file=" + path_);
    d.start();
    std::vector<Sample> block;
    EXPECT_EQ(d.read(block, 10), 10);
    EXPECT_EQ(d.read(block, 10), SOAPY_SDR_OVERFLOW);
    EXPECT_EQ(last_error(), "injected read error");
}

// ---------------------------------------------------------------- the synthetic band

// Averaged Hann-windowed power spectrum; bin i is at (i - n/2) * rate / n Hz.
class Spectrum {
public:
    // Averages over as many whole blocks of n samples as fit; a remainder is left out.
    Spectrum(const std::vector<Sample>& samples, size_t n, double rate) : power_(n, 0.0), n_(n), rate_(rate) {
        std::vector<Sample> buffer(n);
        // The plan is tied to this buffer and transforms it in place, so each block is copied in
        // and the vector must keep its storage while the plan exists. Planning comes before the
        // first block is filled.
        fftwf_plan plan = fftwf_plan_dft_1d(static_cast<int>(n), reinterpret_cast<fftwf_complex*>(buffer.data()),
                                            reinterpret_cast<fftwf_complex*>(buffer.data()), FFTW_FORWARD,
                                            FFTW_ESTIMATE);
        const size_t blocks = samples.size() / n;
        for (size_t b = 0; b < blocks; ++b) {
            for (size_t i = 0; i < n; ++i) {
                // The Hann window keeps strong lines from leaking over the empty bands that serve
                // as the reference.
                const double w = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * static_cast<double>(i) / n);
                buffer[i] = samples[b * n + i] * static_cast<float>(w);
            }
            fftwf_execute(plan);
            // Turns the FFT's order round so that 0 Hz lands on bin n/2 and negative offsets come
            // below it, as bin and offset_of expect.
            for (size_t i = 0; i < n; ++i) power_[(i + n / 2) % n] += std::norm(buffer[i]) / blocks;
        }
        fftwf_destroy_plan(plan);
    }

    // Rounds to the nearest bin without a range check, so callers have to stay within half the
    // rate on either side. With 65536 bins at 2.4 MHz, -200 kHz is 32768 - 5461.3, giving bin
    // 27307.
    size_t bin(double offset_hz) const {
        return static_cast<size_t>(std::lround(offset_hz / rate_ * n_ + n_ / 2.0));
    }
    double offset_of(size_t bin) const { return (static_cast<double>(bin) - n_ / 2.0) * rate_ / n_; }

    double band_power(double from_hz, double to_hz) const {
        double sum = 0;
        for (size_t i = bin(from_hz); i <= bin(to_hz); ++i) sum += power_[i];
        return sum;
    }

    size_t peak_bin(double from_hz, double to_hz) const {
        size_t best = bin(from_hz);
        for (size_t i = bin(from_hz); i <= bin(to_hz); ++i)
            if (power_[i] > power_[best]) best = i;
        return best;
    }

    double bin_hz() const { return rate_ / n_; }

private:
    std::vector<double> power_;
    size_t n_;
    double rate_;
};

// For power ratios; amplitude ratios in the tests use 20 times the logarithm.
double db(double ratio) { return 10.0 * std::log10(ratio); }

struct StationSpot {
    const char* name;
    double freq_hz;       // where its energy is centred
    double half_width_hz;
    bool has_line;        // a carrier or tone line at freq_hz exactly
};

// The USB entry sits at the tone 1200 Hz above 100.8 MHz, as that is where the energy is. AM's
// width of 1 kHz either side takes in its sidebands at 400 Hz.
const StationSpot band_spots[] = {
    {"stereo FM", 99.5e6, 90e3, false}, {"AM", 99.8e6, 1e3, true},    {"mono FM", 100.3e6, 90e3, false},
    {"narrow FM", 100.6e6, 5e3, false}, {"USB", 100.8012e6, 300, true},
};

void expect_band_at(double center_hz, const Spectrum& spectrum) {
    for (const auto& spot : band_spots) {
        const double offset = spot.freq_hz - center_hz;
        const double width = 2 * spot.half_width_hz;
        // Reference: the same width of empty band below 99.3 MHz.
        const double empty = 99.1e6 - center_hz;
        // Equal widths on both sides of the division make the ratio comparable between stations.
        // For the widest ones the reference reaches down to 99.01 MHz, which at a centre of 100.2
        // MHz is -1.19 MHz, just inside the 1.2 MHz half of a 2.4 MHz rate.
        const double snr = db(spectrum.band_power(offset - spot.half_width_hz, offset + spot.half_width_hz) /
                              spectrum.band_power(empty - width / 2, empty + width / 2));
        EXPECT_GT(snr, 20.0) << spot.name << " at offset " << offset;
        if (spot.has_line) {
            const size_t peak = spectrum.peak_bin(offset - 3e3, offset + 3e3);
            EXPECT_NEAR(spectrum.offset_of(peak), offset, spectrum.bin_hz()) << spot.name;
        }
    }
}

TEST(DeviceModuleBand, StationsSitAtTheirOffsetsAndMoveWhenRetuned) {
    constexpr double rate = 2.4e6;
    constexpr size_t n = 65536;
    Device d("driver=synth,pace=0");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    ASSERT_EQ(SoapySDRDevice_setSampleRate(d.get(), SOAPY_SDR_RX, 0, rate), 0);
    ASSERT_EQ(SoapySDRDevice_setFrequency(d.get(), SOAPY_SDR_RX, 0, 100e6, nullptr), 0);
    d.start();
    const auto at_100 = d.read_all(4 * n);
    float peak = 0;
    for (const Sample& s : at_100) peak = std::max(peak, std::abs(s));
    EXPECT_LT(peak, 0.9f) << "band stays below full scale at the default gain";
    const Spectrum before(at_100, n, rate);
    expect_band_at(100e6, before);
    // The AM carrier has 50 % sidebands 400 Hz away: 6 dB below half the carrier.
    const double carrier = before.band_power(-200e3 - 60, -200e3 + 60);
    const double sideband = before.band_power(-200e3 + 400 - 60, -200e3 + 400 + 60);
    // Each sideband has a quarter of the carrier's amplitude, and 20 log10(0.25) is -12.04 dB.
    EXPECT_NEAR(db(sideband / carrier), -12.04, 0.5);

    ASSERT_EQ(SoapySDRDevice_setFrequency(d.get(), SOAPY_SDR_RX, 0, 100.2e6, nullptr), 0);
    d.read_all(n);  // the block in flight may straddle the retune
    const Spectrum after(d.read_all(4 * n), n, rate);
    expect_band_at(100.2e6, after);
    // The AM station at 99.8 MHz has moved from -200 to -400 kHz, although the stream was not
    // restarted.
    EXPECT_NEAR(after.offset_of(after.peak_bin(-403e3, -397e3)), -400e3, after.bin_hz());
}

TEST(DeviceModuleBand, GainScalesTheLevel) {
    constexpr size_t n = 16384;
    Device d("driver=synth,pace=0");
    d.start();
    // Taken at the default gain, 30 dB, so going to 50 dB must raise the level by 20 dB. The band
    // measured is that of the AM carrier, 200 kHz below the centre.
    const Spectrum at_30(d.read_all(2 * n), n, 2.4e6);
    ASSERT_EQ(SoapySDRDevice_setGainMode(d.get(), SOAPY_SDR_RX, 0, false), 0);
    ASSERT_EQ(SoapySDRDevice_setGain(d.get(), SOAPY_SDR_RX, 0, 50.0), 0);
    const Spectrum at_50(d.read_all(2 * n), n, 2.4e6);
    EXPECT_NEAR(db(at_50.band_power(-200.3e3, -199.7e3) / at_30.band_power(-200.3e3, -199.7e3)), 20.0, 0.2);
}

// Amplitude and phase of the `freq_hz` component of a real signal.
std::complex<double> tone_of(const std::vector<double>& x, double freq_hz, double rate) {
    // Correlates with one complex tone. A real tone A cos(wt + p) puts half its amplitude at the
    // positive frequency, so doubling gives A as magnitude and p as phase. This is exact when the
    // signal holds whole periods; otherwise other components leak in.
    std::complex<double> sum = 0;
    for (size_t i = 0; i < x.size(); ++i)
        sum += x[i] * std::polar(1.0, -2.0 * std::numbers::pi * freq_hz * static_cast<double>(i) / rate);
    return 2.0 * sum / static_cast<double>(x.size());
}

double mean(const std::vector<double>& x) {
    double sum = 0;
    for (double v : x) sum += v;
    return sum / static_cast<double>(x.size());
}

// Tuned to one station at 250 kHz, where no other station is in band.
struct Demodulated {
    // Both vectors have one entry per pair of neighbouring samples, so they stay in step; the
    // value is in hertz relative to the tuned frequency.
    std::vector<double> frequency_hz;  // instantaneous frequency
    std::vector<double> envelope;
};

constexpr double narrow_rate = 250e3;
constexpr size_t narrow_samples = 50000;  // 0.2 s: whole periods of every tone used here

Demodulated tune_to(double freq_hz) {
    Device d("driver=synth,pace=0,rate=250000,freq=" + std::to_string(freq_hz));
    EXPECT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    // One more than needed, because the first sample has no predecessor to take a phase step from.
    const auto x = d.read_all(narrow_samples + 1);
    Demodulated out;
    for (size_t i = 1; i < x.size(); ++i) {
        // The phase step between neighbours times rate / 2 pi. Steps are unambiguous up to half
        // the rate, 125 kHz, which leaves room for the 75 kHz deviation.
        out.frequency_hz.push_back(std::arg(x[i] * std::conj(x[i - 1])) * narrow_rate / (2 * std::numbers::pi));
        out.envelope.push_back(std::abs(x[i]));
    }
    return out;
}

TEST(DeviceModuleBand, FmStationsCarryTheirToneAtTheirDeviation) {
    const std::vector<std::tuple<double, double, double>> cases{
        {100.3e6, 1500.0, 75e3},  // mono FM
        {100.6e6, 700.0, 3e3},    // narrow FM
    };
    for (const auto& [freq, tone, deviation] : cases) {
        const auto demod = tune_to(freq);
        // For a station modulated by a single tone the amplitude of the instantaneous frequency is
        // the deviation itself; a mean near 0 shows that the carrier sits where the tuning says.
        EXPECT_NEAR(std::abs(tone_of(demod.frequency_hz, tone, narrow_rate)), deviation, 0.02 * deviation) << freq;
        EXPECT_NEAR(mean(demod.frequency_hz), 0.0, 0.01 * deviation) << freq;
    }
}

TEST(DeviceModuleBand, AmAndUsbStationsAsDocumented) {
    const auto am = tune_to(99.8e6);
    // The AM envelope is 0.10 times one plus half the tone, so its mean is the carrier level and
    // its 400 Hz part is 0.05. The USB station is a single tone: a steady 1200 Hz above its
    // nominal frequency, with a constant envelope.
    EXPECT_NEAR(mean(am.envelope), 0.10, 0.002);
    EXPECT_NEAR(std::abs(tone_of(am.envelope, 400.0, narrow_rate)), 0.05, 0.002);
    const auto usb = tune_to(100.8e6);
    EXPECT_NEAR(mean(usb.frequency_hz), 1200.0, 5.0);
    EXPECT_NEAR(mean(usb.envelope), 0.05, 0.002);
}

TEST(DeviceModuleBand, StereoCompositeHasPilotAndLockedSubcarrier) {
    const auto composite = tune_to(99.5e6).frequency_hz;
    const double deviation = 75e3;
    const auto pilot = tone_of(composite, 19000.0, narrow_rate);
    EXPECT_NEAR(std::abs(pilot), 0.1 * deviation, 0.02 * 0.1 * deviation);
    // The pilot is sin(theta): its cosine-referenced phase is theta0 - pi/2.
    const double theta0 = std::arg(pilot) + std::numbers::pi / 2;
    std::vector<double> difference(composite.size());
    for (size_t i = 0; i < composite.size(); ++i) {
        // The pilot's phase at sample i. The subcarrier runs at twice that phase, so multiplying
        // by 2 sin(2 theta) brings the difference signal down to audio at its full level, since
        // sin squared averages to one half. What lands near 76 kHz does not touch the 1000 and
        // 2500 Hz tones measured below.
        const double theta = 2 * std::numbers::pi * 19000.0 * static_cast<double>(i) / narrow_rate + theta0;
        difference[i] = composite[i] * 2.0 * std::sin(2.0 * theta);
    }
    // Sum (L+R)/2 and difference (L-R)/2: left 1000 Hz, right 2500 Hz, each 45 % of the deviation.
    const double share = 0.45 * deviation;
    const auto left_sum = tone_of(composite, 1000.0, narrow_rate);
    const auto right_sum = tone_of(composite, 2500.0, narrow_rate);
    EXPECT_NEAR(std::abs(left_sum), share, 0.02 * share);
    EXPECT_NEAR(std::abs(right_sum), share, 0.02 * share);
    // Dividing by the sum's own component removes the audio tone's phase. A tone in the left
    // channel has sum and difference alike, ratio +1, and one in the right has them opposed, ratio
    // -1; an imaginary part would mean a subcarrier out of step with the pilot.
    const auto left_ratio = tone_of(difference, 1000.0, narrow_rate) / left_sum;
    const auto right_ratio = tone_of(difference, 2500.0, narrow_rate) / right_sum;
    EXPECT_NEAR(left_ratio.real(), 1.0, 0.03) << "left = sum + difference";
    EXPECT_NEAR(right_ratio.real(), -1.0, 0.03) << "right = sum - difference";
    EXPECT_NEAR(left_ratio.imag(), 0.0, 0.03);
    EXPECT_NEAR(right_ratio.imag(), 0.0, 0.03);
}

TEST(DeviceModuleBand, StereoStationSendsItsRds) {
    // 6.5 s: the PS twice within the first second, the radiotext's fifteen
    // segments twice within about five.
    Device d("driver=synth,pace=0,rate=250000,freq=99500000");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    d.start();
    const auto x = d.read_all(static_cast<size_t>(6.5 * narrow_rate) + 1);
    std::vector<float> mpx;
    for (size_t i = 1; i < x.size(); ++i) {
        // Dividing by pi scales the steps so that 1 means half the sample rate, 125 kHz; the loop
        // below multiplies by that to get hertz.
        mpx.push_back(static_cast<float>(std::arg(x[i] * std::conj(x[i - 1])) / std::numbers::pi));
    }
    // The RDS subcarrier is three times the pilot: sin(3 theta) at 4 % of the
    // deviation, 3 kHz at its peaks.
    std::vector<double> hz(mpx.begin(), mpx.end());
    for (double& v : hz) v *= narrow_rate / 2.0;
    // The data sits in sidebands, so a correlation at exactly 57 kHz finds little: under 300 Hz
    // against peaks of 3 kHz.
    EXPECT_LT(std::abs(tone_of(hz, 57000.0, narrow_rate)), 300.0) << "suppressed carrier";

    tidelark::RdsDemodulator demod(narrow_rate);
    std::vector<uint8_t> bits;
    // The whole signal goes through in one call, and the decoder then takes the resulting bits in
    // order. The complete texts are expected without a single uncorrectable block.
    demod.process(mpx, bits);
    tidelark::RdsDecoder decoder;
    decoder.push_bits(bits);
    EXPECT_EQ(decoder.counts().uncorrectable, 0u);
    EXPECT_EQ(decoder.station().ps, "TIDELARK");
    EXPECT_EQ(decoder.station().radiotext, "Synthetic stereo FM on 99.5 MHz from the tidelark test band");
    EXPECT_EQ(decoder.station().pi, std::optional<uint16_t>(0xE123));
    EXPECT_TRUE(decoder.station().tp);
    EXPECT_FALSE(decoder.station().ta);
}

// ---------------------------------------------------------------- stations and impairments for receiver controls

std::vector<Sample> read_band(const std::string& extra, double freq_hz, double rate, size_t count) {
    Device d("driver=synth,pace=0,rate=" + std::to_string(rate) + ",freq=" + std::to_string(freq_hz) + extra);
    EXPECT_NE(d.get(), nullptr) << d.open_error();
    // EXPECT does not leave the function, so a failed open returns here with no samples before the
    // stream calls use the device.
    if (!d.get()) return {};
    d.start();
    return d.read_all(count);
}

TEST(DeviceModuleBand, ImpairmentOptionsAtZeroLeaveTheBandAsItIs) {
    const auto plain = read_band("", 100e6, 2.4e6, 20000);
    // Compared sample by sample: an impairment at zero must not even change the rounding.
    EXPECT_EQ(read_band(",impulses=0,dc_offset=0,iq_gain=0,iq_phase_deg=0", 100e6, 2.4e6, 20000), plain);
}

// Runs of key-down (true) and key-up, in units of a dit, for Morse text.
std::vector<std::pair<bool, int>> morse_runs(const std::string& text) {
    const std::map<char, std::string> code{{'V', "...-"}, {'D', "-.."}, {'E', "."}};
    // The message starts with a word gap of 7 dits, so key-up comes first and runs alternate from
    // there.
    std::vector<std::pair<bool, int>> runs{{false, 7}};
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == ' ') {
            // The letter before has already left a gap of 3 dits; a space widens that gap to 7
            // instead of adding a run.
            runs.back().second = 7;
            continue;
        }
        const std::string& marks = code.at(text[i]);
        for (size_t j = 0; j < marks.size(); ++j) {
            runs.emplace_back(true, marks[j] == '-' ? 3 : 1);
            // One dit between the marks of a letter, three after its last. V gives on 1, off 1
            // three times, then on 3, off 3.
            runs.emplace_back(false, j + 1 < marks.size() ? 1 : 3);
        }
    }
    runs.pop_back();  // what follows the last mark is not measured
    return runs;
}

using Seconds = std::pair<double, double>;

// The keyed stations' schedule as devices/README.md writes it down, computed
// here on its own: splitmix64 draws, a silence first, then on and off in turn,
// with transmissions drawn from `on_s` and silences from `off_s`.
std::vector<Seconds> documented_keying(uint64_t seed, unsigned k, double until_s, Seconds on_s = {0.5, 3.0},
                                       Seconds off_s = {1.0, 10.0}) {
    // Station k starts k + 1 constants past the seed, and a draw adds one more, so station 1's
    // first draw has the same bits as station 0's second. As silences and transmissions alternate,
    // those bits are scaled to the silence range for one and the transmission range for the other.
    uint64_t state = seed + (uint64_t{k} + 1) * 0x9E3779B97F4A7C15ULL;
    const auto draw = [&state](Seconds range) {
        uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        z ^= z >> 31;
        // The top 53 bits over 2^53 give a number from 0 up to but not including 1, so a draw
        // stays within the range, and a range of {1, 1} gives exactly 1.
        return range.first + static_cast<double>(z >> 11) / 9007199254740992.0 * (range.second - range.first);
    };
    std::vector<Seconds> on;
    // Starts with a silence. A transmission that begins before until_s is listed whole, even when
    // it ends later.
    for (double t = draw(off_s); t < until_s;) {
        const double stop = t + draw(on_s);
        on.emplace_back(t, stop);
        t = stop + draw(off_s);
    }
    return on;
}

TEST(DeviceModuleBand, FixedKeyedDurationsGiveAPlainRaster) {
    std::vector<Seconds> raster;
    // Pairs (1, 2), (3, 4) up to (15, 16). With fixed durations the draws do not matter, so seed
    // and station make no difference, and whole seconds add up exactly.
    for (double t = 1; t < 16; t += 2) raster.emplace_back(t, t + 1);
    for (unsigned k = 0; k < 3; ++k) EXPECT_EQ(documented_keying(5, k, 16, {1, 1}, {1, 1}), raster) << "station " << k;
}

struct KeyedCase {
    const char* args;  // the durations' options
    Seconds on_s, off_s;
};

// The first two cases give the default ranges once by leaving them out and once in full, so both
// must follow the same schedule.
const KeyedCase keyed_cases[] = {
    {"", {0.5, 3.0}, {1.0, 10.0}},
    {",keyed_on_s=0.5:3,keyed_off_s=1:10", {0.5, 3.0}, {1.0, 10.0}},
    {",keyed_on_s=1,keyed_off_s=1", {1, 1}, {1, 1}},
    {",keyed_on_s=0.2:0.4,keyed_off_s=0.3:0.9", {0.2, 0.4}, {0.3, 0.9}},
};

TEST(DeviceModuleBand, KeyedStationsTransmitExactlyWhenTheirScheduleSays) {
    constexpr double rate = 100000;
    constexpr double seconds = 16;
    constexpr double base = 101.5e6, step = 12.5e3;
    for (const KeyedCase& c : keyed_cases) {
        SCOPED_TRACE(c.args);
        // Tuned to the middle one of three stations 12.5 kHz apart, so they lie at -12.5, 0 and
        // +12.5 kHz.
        const auto x = read_band(std::string(",keyed=3,keyed_seed=5,keyed_base=101.5e6") + c.args, base + step, rate,
                                 static_cast<size_t>(seconds * rate));
        ASSERT_EQ(x.size(), static_cast<size_t>(seconds * rate));
        constexpr size_t window = 1000;  // 10 ms
        size_t checked_on = 0, checked_off = 0;
        for (unsigned k = 0; k < 3; ++k) {
            const auto on = documented_keying(5, k, seconds, c.on_s, c.off_s);
            ASSERT_FALSE(on.empty()) << "station " << k;
            for (size_t i = 0; i < on.size(); ++i) {
                // Checks the helper's own schedule against the ranges before the band is measured
                // with it; the first silence counts from time 0.
                const double silence = on[i].first - (i == 0 ? 0.0 : on[i - 1].second);
                EXPECT_TRUE(on[i].second - on[i].first >= c.on_s.first && on[i].second - on[i].first <= c.on_s.second &&
                            silence >= c.off_s.first && silence <= c.off_s.second)
                    << "station " << k << " transmission " << i;
            }
            const double offset = (k - 1.0) * step;
            for (size_t w = 0; w + window <= x.size(); w += window) {
                const double mid = (static_cast<double>(w) + window / 2.0) / rate;
                // Skip windows that hold an edge (and its 2 ms ramp).
                bool near_edge = false, expected = false;
                for (const auto& [start, stop] : on) {
                    // 7 ms is half the 10 ms window plus the 2 ms ramp, so windows that remain are
                    // wholly on or wholly off.
                    near_edge = near_edge || std::abs(mid - start) < 0.007 || std::abs(mid - stop) < 0.007;
                    expected = expected || (mid >= start && mid < stop);
                }
                if (near_edge) continue;
                // The station's channel: mixed to 0 Hz, a 10-sample mean (its first null
                // at 10 kHz keeps the neighbours 12.5 kHz away well down), power averaged.
                double power = 0;
                std::complex<double> acc{};
                const double w0 = -2.0 * std::numbers::pi * offset / rate;
                for (size_t i = w; i < w + window; ++i) {
                    acc += std::complex<double>(x[i]) * std::polar(1.0, w0 * static_cast<double>(i));
                    // Ten samples are one mean; a window of 1000 gives 100 of them, and starting
                    // the sum afresh after each keeps them separate.
                    if ((i - w) % 10 == 9) {
                        power += std::norm(acc / 10.0);
                        acc = {};
                    }
                }
                power /= window / 10.0;
                // A quarter of the power of a 0.03 carrier, that is half its amplitude, halfway
                // between off and on.
                const bool heard = power > 0.25 * 0.03 * 0.03;
                EXPECT_EQ(heard, expected) << "station " << k << " at " << mid << " s, power " << power;
                (expected ? checked_on : checked_off) += 1;
            }
        }
        // Keeps the test from passing on empty comparisons: each case must have measured more than
        // 100 windows, one second, of both states.
        EXPECT_GT(checked_on, 100u);
        EXPECT_GT(checked_off, 100u);
    }
}

TEST(DeviceModuleBand, CwBeaconKeysItsMessageAt20WpmWithoutClicks) {
    constexpr double rate = 20000;
    constexpr double dit_s = 1.2 / 20;
    const auto x = read_band("", 102.2e6, rate, static_cast<size_t>(8 * rate));
    // Envelope, smoothed over 1 ms centred; the key edges cross half height on the dit grid.
    constexpr size_t half = 10;
    std::vector<bool> down;
    double key_down_sum = 0;
    size_t key_down_count = 0;
    // down[j] belongs to sample j + half, as the samples at either end have no full smoothing
    // window.
    for (size_t i = half; i + half < x.size(); ++i) {
        double sum = 0;
        for (size_t j = i - half; j <= i + half; ++j) sum += std::abs(x[j]);
        const double envelope = sum / (2 * half + 1);
        // Half of the 0.05 key-down level. The level itself is averaged over values above 0.045
        // alone, which leaves most of the ramps out.
        down.push_back(envelope > 0.025);
        if (envelope > 0.045) key_down_sum += envelope, ++key_down_count;
    }
    std::vector<std::pair<bool, double>> measured;  // runs in seconds
    size_t start = 0;
    for (size_t i = 1; i <= down.size(); ++i) {
        if (i < down.size() && down[i] == down[start]) continue;
        // The first run gets back the 10 samples that smoothing cut off the beginning; later runs
        // are differences of edges and need no correction.
        measured.emplace_back(down[start], static_cast<double>(i - start + (start == 0 ? half : 0)) / rate);
        start = i;
    }
    const auto expected = morse_runs("VVV DE");
    // More runs than expected, so that the last one compared is complete and not cut by the end of
    // the data. The part compared takes 58 dits, 3.48 s, of the 8 s read.
    ASSERT_GT(measured.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(measured[i].first, expected[i].first) << "run " << i;
        EXPECT_NEAR(measured[i].second, expected[i].second * dit_s, 0.001) << "run " << i;
    }
    EXPECT_NEAR(key_down_sum / static_cast<double>(key_down_count), 0.05, 0.002);

    // Clicks would spread the keying hundreds of hertz wide; these edges leave
    // nothing above the noise from 250 Hz out.
    const Spectrum spectrum(x, 16384, rate);
    // Takes 750 Hz on both sides of the carrier and, for the reference, the same widths further
    // out.
    const double near = spectrum.band_power(-1000, -250) + spectrum.band_power(250, 1000);
    const double empty = spectrum.band_power(-4000, -3250) + spectrum.band_power(3250, 4000);
    EXPECT_LT(db(near / empty), 1.0);
    EXPECT_GT(db(spectrum.band_power(-50, 50) / empty), 25.0);
}

TEST(DeviceModuleBand, CtcssStationCarriesItsSubtoneAndAudio) {
    constexpr double rate = 50000;
    // Two seconds hold 177 whole periods of 88.5 Hz and 2000 of 1 kHz, so neither tone leaks into
    // the other's measurement.
    const auto x = read_band("", 102.4e6, rate, static_cast<size_t>(2 * rate) + 1);
    std::vector<double> hz;
    for (size_t i = 1; i < x.size(); ++i) hz.push_back(std::arg(x[i] * std::conj(x[i - 1])) * rate / (2 * std::numbers::pi));
    // 2.5 kHz peak deviation: 12 % the 88.5 Hz tone, 88 % the 1 kHz audio.
    EXPECT_NEAR(std::abs(tone_of(hz, 88.5, rate)), 300.0, 6.0);
    EXPECT_NEAR(std::abs(tone_of(hz, 1000.0, rate)), 2200.0, 44.0);
    EXPECT_NEAR(mean(hz), 0.0, 25.0);
}

TEST(DeviceModuleBand, FadingAmSpans60DbOverIts40SecondPeriod) {
    constexpr double rate = 100000;
    constexpr double period = 40.0;
    // Tuned to the carrier: the mean of a block of whole 600 Hz periods is the carrier.
    const auto x = read_band("", 102.6e6, rate, static_cast<size_t>(period * rate));
    // The coherent mean: the carrier is at 0 Hz and adds up, while sidebands at 600 Hz cancel over
    // whole periods, 120 in 0.2 s, and noise averages down.
    const auto carrier = [&](double from_s, double length_s) {
        std::complex<double> sum = 0;
        const auto first = static_cast<size_t>(from_s * rate);
        const auto n = static_cast<size_t>(length_s * rate);
        for (size_t i = first; i < first + n; ++i) sum += std::complex<double>(x[i]);
        return std::abs(sum) / static_cast<double>(n);
    };
    const auto documented = [&](double from_s, double length_s) {
        double sum = 0;
        for (int i = 0; i < 1000; ++i) {
            const double t = from_s + (i + 0.5) / 1000.0 * length_s;
            // The fade in dB is -30 (1 - cos), which is 0 at the start and -60 after 20 s, half
            // the period. Averaging 1000 midpoints matches what the measured mean does over the
            // same stretch.
            sum += 0.1 * std::pow(10.0, -30.0 * (1.0 - std::cos(2 * std::numbers::pi * t / period)) / 20.0);
        }
        return sum / 1000.0;
    };
    // Start, length and tolerance in dB: at the bottom (carrier 1e-4) the
    // noise left in a 4 s mean is still 7 % of it.
    const std::vector<std::tuple<double, double, double>> blocks{
        {0.0, 0.2, 0.2}, {9.9, 0.2, 0.2}, {18.0, 4.0, 1.0}, {29.9, 0.2, 0.2}, {39.8, 0.2, 0.2}};
    for (const auto& [from, length, tolerance] : blocks)
        EXPECT_NEAR(20 * std::log10(carrier(from, length) / documented(from, length)), 0.0, tolerance) << from << " s";
    EXPECT_NEAR(20 * std::log10(carrier(0.0, 0.2) / carrier(18.0, 4.0)), 60.0 - 0.5, 1.0) << "the 4 s mean is 0.5 dB above the bottom";
}

TEST(DeviceModuleBand, ImpulsesComeAtTheAskedRate40DbAboveTheStrongestStation) {
    constexpr double rate = 2.4e6;
    constexpr double seconds = 2.0;
    const auto x = read_band(",impulses=200", 100e6, rate, static_cast<size_t>(seconds * rate));
    // An impulse: where the band (peak below 0.66) is exceeded more than
    // threefold, until 10 us pass below that.
    constexpr size_t quiet = 24;
    std::vector<float> peaks;
    std::vector<size_t> lengths;
    std::complex<double> phase_sum = 0;
    for (size_t i = 0; i < x.size(); ++i) {
        // Outside an impulse nothing is recorded; the first sample at 2.0 or more opens a cluster,
        // and its phase stands for the impulse.
        if (std::abs(x[i]) < 2.0f) continue;
        phase_sum += std::polar(1.0, static_cast<double>(std::arg(x[i])));
        float peak = 0;
        size_t above_one = 0;
        // Continues with the outer loop's index, so samples of a cluster are not looked at twice.
        // last moves with each sample still at 2.0 or more, and 24 quiet ones, 10 us at 2.4 MHz,
        // end it.
        for (size_t last = i; i < x.size() && i < last + quiet; ++i) {
            if (std::abs(x[i]) >= 2.0f) last = i;
            peak = std::max(peak, std::abs(x[i]));
            above_one += std::abs(x[i]) > 1.0f;
        }
        peaks.push_back(peak);
        lengths.push_back(above_one);
    }
    // 200 per second over 2 s make 400, give or take 60; if the impulses are independent, the
    // count spreads by about 20.
    EXPECT_NEAR(static_cast<double>(peaks.size()), 200 * seconds, 0.15 * 200 * seconds);
    // 100 x 0.20, give or take the band; 20 e^(-t / 1 us) stays above 1 for
    // 3 us, 8 samples, and the band can add two more. Two impulses within
    // 10 us (0.2 % of them at this rate) make one longer cluster.
    size_t single = 0;
    for (size_t k = 0; k < peaks.size(); ++k) single += std::abs(peaks[k] - 20.0f) < 0.7f && lengths[k] <= 10;
    EXPECT_GE(static_cast<double>(single), 0.98 * static_cast<double>(peaks.size()));
    // The length of the mean unit vector: 1 when phases agree, near 0 when they are spread. For
    // 400 independent phases about 0.05 is to be expected.
    EXPECT_LT(std::abs(phase_sum) / static_cast<double>(peaks.size()), 0.15) << "phases spread round the circle";
}

TEST(DeviceModuleBand, IqImbalanceMakesTheMirrorItShould) {
    // The USB line at +1200 Hz, alone in a 250 kHz view of 100.8 MHz.
    struct Case {
        const char* args;
        double gain;
        double phase_deg;
    };
    const Case cases[] = {{",iq_gain=0.05,iq_phase_deg=3", 0.05, 3}, {",iq_gain=0.05", 0.05, 0}, {",iq_phase_deg=-3", 0, -3}};
    for (const Case& c : cases) {
        // Blocks of 65536 samples give bins of 3.8 Hz, so 20 Hz either side is enough to hold each
        // line.
        const Spectrum spectrum(read_band(c.args, 100.8e6, 250e3, 4 * 65536), 65536, 250e3);
        const std::complex<double> g = std::polar(1.0 + c.gain, c.phase_deg * std::numbers::pi / 180.0);
        const double rejection = 20 * std::log10(std::abs(1.0 + g) / std::abs(1.0 - g));
        const double measured = db(spectrum.band_power(1200 - 20, 1200 + 20) / spectrum.band_power(-1200 - 20, -1200 + 20));
        EXPECT_NEAR(measured, rejection, 0.3) << c.args;
    }
    // 5 %, 3 degrees: 28.9 dB.
    const std::complex<double> g = std::polar(1.05, 3 * std::numbers::pi / 180.0);
    // Checks the formula itself against a worked number, independent of the device.
    EXPECT_NEAR(20 * std::log10(std::abs(1.0 + g) / std::abs(1.0 - g)), 28.93, 0.01);
}

TEST(DeviceModuleBand, DcOffsetShiftsTheMean) {
    const auto x = read_band(",dc_offset=0.05-0.02j", 100.8e6, 250e3, 250000);
    // One second of the band: the tone at +1200 Hz runs through whole periods and averages out, so
    // the mean that is left is the offset.
    std::complex<double> sum = 0;
    for (const Sample& s : x) sum += std::complex<double>(s);
    const std::complex<double> dc = sum / static_cast<double>(x.size());
    EXPECT_NEAR(dc.real(), 0.05, 1e-3);
    EXPECT_NEAR(dc.imag(), -0.02, 1e-3);
}

TEST(DeviceModuleBand, BitsRoundIAndQToThatManyBits) {
    const auto reference = read_band(",seed=9", 100e6, 2.4e6, 100000);
    for (unsigned bits : {8u, 4u}) {
        const auto x = read_band(",seed=9,bits=" + std::to_string(bits), 100e6, 2.4e6, reference.size());
        ASSERT_EQ(x.size(), reference.size());
        // Levels on the positive side: 127 for 8 bits, 7 for 4. With the negative side and zero
        // that makes at most 255 or 15 levels, within the 2^bits tested at the end.
        const float steps = static_cast<float>((1u << (bits - 1)) - 1);
        std::set<float> levels;
        for (size_t i = 0; i < x.size(); ++i) {
            for (auto [q, v] : {std::pair{x[i].real(), reference[i].real()}, std::pair{x[i].imag(), reference[i].imag()}}) {
                levels.insert(q);
                ASSERT_EQ(q * steps, std::round(q * steps)) << bits << " bits, sample " << i;
                // Rounding to the nearest level moves a value by at most half a step; the small
                // addition covers float error.
                ASSERT_LE(std::abs(q - v), 0.5f / steps + 1e-6f) << bits << " bits, sample " << i;
            }
        }
        EXPECT_LE(levels.size(), size_t{1} << bits) << bits;
        EXPECT_GT(levels.size(), size_t{1} << (bits - 2)) << bits << ": the band uses many of them";
    }
}

// SoapySDR 0.8.1's C layer passes SoapySDRDevice_setIQBalanceMode on to the
// driver's setIQBalance; the C++ call reaches the mode. The driver's error
// text, empty when it took the mode.
std::string set_iq_balance_mode(SoapySDRDevice* device, bool automatic) {
    // This call skips the C layer, which would otherwise turn exceptions into a status, so it has
    // to catch them itself.
    try {
        reinterpret_cast<SoapySDR::Device*>(device)->setIQBalanceMode(SOAPY_SDR_RX, 0, automatic);
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// A radio with its own automatic corrections: offered as asked, off at first,
// and while one is on its impairment is left out of the samples, exactly.
TEST(DeviceModuleBand, OwnCorrectionModesLeaveTheirImpairmentOut) {
    const std::string dc = ",dc_offset=0.05-0.02j";
    const std::string imbalance = ",iq_gain=0.05,iq_phase_deg=3";
    struct Case {
        std::string option;
        bool dc_offered, iq_offered;
        std::string leaves;  // the impairments left while every offered mode is on
    };
    const Case cases[] = {{"", false, false, dc + imbalance},
                          {",hw_correction=0", false, false, dc + imbalance},
                          {",hw_correction=1", true, true, ""},
                          {",hw_correction=dc", true, false, imbalance},
                          {",hw_correction=iq", false, true, dc}};
    constexpr size_t kCount = 20000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        Device d("driver=synth,pace=0,rate=250000,freq=100.8e6" + dc + imbalance + c.option);
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        EXPECT_EQ(SoapySDRDevice_hasDCOffsetMode(d.get(), SOAPY_SDR_RX, 0), c.dc_offered);
        EXPECT_EQ(SoapySDRDevice_hasIQBalanceMode(d.get(), SOAPY_SDR_RX, 0), c.iq_offered);
        EXPECT_FALSE(SoapySDRDevice_getDCOffsetMode(d.get(), SOAPY_SDR_RX, 0));
        EXPECT_FALSE(SoapySDRDevice_getIQBalanceMode(d.get(), SOAPY_SDR_RX, 0));
        // Switching on succeeds exactly when the mode is offered; the error text is read before
        // another call can replace it.
        EXPECT_EQ(SoapySDRDevice_setDCOffsetMode(d.get(), SOAPY_SDR_RX, 0, true) == 0, c.dc_offered);
        if (!c.dc_offered) {
            EXPECT_EQ(last_error(), "synth: no automatic DC offset correction");
        }
        EXPECT_EQ(set_iq_balance_mode(d.get(), true),
                  c.iq_offered ? "" : "synth: no automatic IQ balance correction");
        EXPECT_EQ(SoapySDRDevice_getDCOffsetMode(d.get(), SOAPY_SDR_RX, 0), c.dc_offered);
        EXPECT_EQ(SoapySDRDevice_getIQBalanceMode(d.get(), SOAPY_SDR_RX, 0), c.iq_offered);
        d.start();
        // The corrected band must equal that of a radio which does not have the corrected
        // impairments at all; equality shows that they are skipped, not estimated and subtracted.
        EXPECT_EQ(d.read_all(kCount), read_band(c.leaves, 100.8e6, 250000, kCount));
    }
}

// ---------------------------------------------------------------- unplugging

// A radio pulled out of its port (unplug=PATH): while the file exists it is gone.
class DeviceModuleUnplug : public ::testing::Test {
protected:
    void SetUp() override {
        std::ofstream out(recording_, std::ios::binary);
        const float iq[2] = {0.25f, -0.5f};
        for (int i = 0; i < 1000; ++i) out.write(reinterpret_cast<const char*>(iq), sizeof iq);
        // A marker left by an aborted run would make the radio start out unplugged.
        fs::remove(unplug_);
    }
    void TearDown() override {
        fs::remove(recording_);
        fs::remove(unplug_);
    }

    std::string args(const std::string& driver, const std::string& kind) const {
        // hw_correction=1 makes the correction setters succeed while the radio is there, so a
        // later failure is due to unplugging. The short time-out keeps the timeout cases quick;
        // file= is added for replay alone.
        std::string text = "driver=" + driver + ",pace=0,hw_correction=1,timeout_wait_ms=2,unplug=" + unplug_ +
                           ",unplug_kind=" + kind;
        return driver == "replay" ? text + ",file=" + recording_ : text;
    }
    void pull_out() const { std::ofstream{unplug_}; }
    void plug_in() const { fs::remove(unplug_); }
    // A handle looks for the file at most every 10 ms: after twice that its
    // next call has looked again.
    static void let_the_handle_look() { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }

    const std::string recording_ = temp_path("unplug_recording.cf32");
    const std::string unplug_ = temp_path("unplugged");
};

// Both drivers, both ways of failing; a time-out leaves no error text, as a
// real one does (SoapySDR's C layer clears the last error as a call starts).
struct UnplugCase {
    std::string driver;
    std::string kind;
    int read_result;
    std::string read_error;
};

// Both kinds last for the life of the handle; they differ in what a read reports, a stream error
// with text or a plain time-out without.
const UnplugCase unplug_cases[] = {
    {"synth", "error", SOAPY_SDR_STREAM_ERROR, "device unplugged (USB device gone)"},
    {"synth", "timeout", SOAPY_SDR_TIMEOUT, ""},
    {"replay", "error", SOAPY_SDR_STREAM_ERROR, "device unplugged (USB device gone)"},
    {"replay", "timeout", SOAPY_SDR_TIMEOUT, ""},
};

// Every setter the module has, through the C API where it reaches the driver;
// the driver's error text, empty when the setting was taken.
std::vector<std::pair<std::string, std::string>> try_every_setter(SoapySDRDevice* d) {
    std::vector<std::pair<std::string, std::string>> results;
    // The status is computed just before record runs, with no library call in between, so
    // last_error still belongs to that setter.
    auto record = [&](const char* name, int status) { results.emplace_back(name, status == 0 ? "" : last_error()); };
    record("setFrequency", SoapySDRDevice_setFrequency(d, SOAPY_SDR_RX, 0, 101e6, nullptr));
    record("setSampleRate", SoapySDRDevice_setSampleRate(d, SOAPY_SDR_RX, 0, 1e6));
    record("setGain", SoapySDRDevice_setGain(d, SOAPY_SDR_RX, 0, 20.0));
    record("setGainMode", SoapySDRDevice_setGainMode(d, SOAPY_SDR_RX, 0, false));
    record("setDCOffsetMode", SoapySDRDevice_setDCOffsetMode(d, SOAPY_SDR_RX, 0, true));
    results.emplace_back("setIQBalanceMode", set_iq_balance_mode(d, true));
    return results;
}

TEST_F(DeviceModuleUnplug, AStreamingHandleDiesWithItsRadioAndStaysDeadAfterItIsBack) {
    for (const UnplugCase& c : unplug_cases) {
        SCOPED_TRACE(c.driver + " " + c.kind);
        Device d(args(c.driver, c.kind));
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        // The baseline: with the radio in place each setter works, for both drivers.
        for (const auto& [setter, error] : try_every_setter(d.get())) EXPECT_EQ(error, "") << setter;
        d.start();
        std::vector<Sample> block;
        ASSERT_EQ(d.read(block, 256), 256);

        pull_out();
        let_the_handle_look();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d.read(block, 256), c.read_result) << "read " << i;
            EXPECT_EQ(last_error(), c.read_error) << "read " << i;
        }
        // The marker file is gone, yet the handle stays dead: getting samples again takes a newly
        // opened device.
        plug_in();
        let_the_handle_look();
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(d.read(block, 256), c.read_result) << "read " << i << " after the radio is back";
            EXPECT_EQ(last_error(), c.read_error) << "read " << i << " after the radio is back";
        }
        // Setters report the unplugging in the timeout kind too, where reads stay silent about it.
        for (const auto& [setter, error] : try_every_setter(d.get())) EXPECT_EQ(error, "device unplugged") << setter;
    }
}

TEST_F(DeviceModuleUnplug, AnUnpluggedRadioIsNeitherFoundNorOpenedUntilItIsBack) {
    for (const UnplugCase& c : unplug_cases) {
        SCOPED_TRACE(c.driver + " " + c.kind);
        const std::string filter = args(c.driver, c.kind);
        pull_out();
        {
            Device d(filter);
            EXPECT_EQ(d.get(), nullptr);
            EXPECT_EQ(d.open_error(), "device not found (unplugged)");
        }
        // The device's own arguments, and the least that finds it.
        const std::string least = c.driver == "replay" ? "file=" + recording_ + ",unplug=" + unplug_
                                                       : "unplug=" + unplug_;
        for (const std::string& f : {filter, least}) EXPECT_EQ(enumerate(f).size(), 0u) << f;

        plug_in();
        for (const std::string& f : {filter, least}) EXPECT_EQ(enumerate(f).size(), 1u) << f;
        // A fresh handle works at once, in contrast to one that was open during the unplugging.
        Device d(filter);
        ASSERT_NE(d.get(), nullptr) << d.open_error();
        d.start();
        std::vector<Sample> block;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(d.read(block, 256), 256) << "read " << i;
    }
}

TEST_F(DeviceModuleUnplug, AProfilesOwnSettersDieWithTheHandleToo) {
    Device d(args("synth", "error") + ",profile=hackrf");
    ASSERT_NE(d.get(), nullptr) << d.open_error();
    // Values the hackrf takes: VGA 20 fits the 2 dB step, and 5 MHz is a listed bandwidth, so a
    // failure after the unplugging cannot come from the value.
    const std::function<int(SoapySDRDevice*)> setters[] = {
        [](SoapySDRDevice* h) { return SoapySDRDevice_setGainElement(h, SOAPY_SDR_RX, 0, "VGA", 20); },
        [](SoapySDRDevice* h) { return SoapySDRDevice_setAntenna(h, SOAPY_SDR_RX, 0, "TX/RX"); },
        [](SoapySDRDevice* h) { return SoapySDRDevice_writeSetting(h, "bias_tx", "true"); },
        [](SoapySDRDevice* h) { return SoapySDRDevice_setBandwidth(h, SOAPY_SDR_RX, 0, 5e6); },
    };
    for (const auto& set : setters) EXPECT_EQ(set(d.get()), 0) << last_error();
    pull_out();
    // No stream was started, so the setters themselves notice the missing radio.
    let_the_handle_look();
    for (const auto& set : setters) {
        EXPECT_NE(set(d.get()), 0);
        EXPECT_EQ(last_error(), "device unplugged");
    }
}

}  // namespace
