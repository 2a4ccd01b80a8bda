#include "synccore/fft.hpp"

#include "fft_dispatch.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <stdexcept>
#include <string>

#include "signal_gen.hpp"

namespace synccore {
namespace {

using fft::Complex;

std::vector<Complex> random_complex(std::size_t n, uint32_t seed) {
    const auto re = testsig::noise(n, seed), im = testsig::noise(n, seed + 1);
    std::vector<Complex> v(n);
    for (std::size_t i = 0; i < n; ++i) v[i] = Complex(re[i], im[i]);
    return v;
}

TEST(fft, single_element_is_unchanged) {
    for (bool inverse : {false, true}) {
        std::vector<Complex> v{Complex(3.5f, -2.0f)};
        fft::fft(v, inverse);
        EXPECT_EQ(v[0], Complex(3.5f, -2.0f));
    }
}

TEST(fft, refuses_lengths_that_are_not_powers_of_two) {
    for (std::size_t n : {0u, 3u, 6u, 12u, 1000u}) {
        std::vector<Complex> v(n);
        try {
            fft::fft(v, false);
            ADD_FAILURE() << "length " << n << " accepted";
        } catch (const std::logic_error& e) {
            EXPECT_EQ(std::string(e.what()), "fft length must be a power of two") << n;
        }
    }
}

TEST(fft, forward_matches_a_direct_transform) {
    // Against a double-precision DFT with kernel e^(-2 pi i jk/N).
    for (std::size_t n : {2u, 4u, 64u, 256u}) {
        const auto input = random_complex(n, 7);
        auto v = input;
        fft::fft(v, false);
        for (std::size_t k = 0; k < n; ++k) {
            std::complex<double> sum = 0;
            for (std::size_t j = 0; j < n; ++j)
                sum += std::complex<double>(input[j]) *
                       std::polar(1.0, -2.0 * std::numbers::pi * double(j * k % n) / double(n));
            EXPECT_NEAR(v[k].real(), sum.real(), 1e-4 * double(n)) << n << " bin " << k;
            EXPECT_NEAR(v[k].imag(), sum.imag(), 1e-4 * double(n)) << n << " bin " << k;
        }
    }
}

TEST(fft, inverse_undoes_forward) {
    // Sizes below and above the cache block, so both stage orders are exercised.
    for (std::size_t n : {2u, 8u, 512u, 4096u, 1u << 15}) {
        const auto input = random_complex(n, 11);
        auto v = input;
        fft::fft(v, false);
        fft::fft(v, true);
        float worst = 0;
        for (std::size_t i = 0; i < n; ++i) worst = std::max(worst, std::abs(v[i] - input[i]));
        // The twiddles advance by repeated multiplication, so their error grows with N.
        EXPECT_LT(worst, 2e-7f * float(n) + 1e-5f) << n;
    }
}

// The transform exactly as the engine defines it: bit reversal, then one pass per stage with
// the twiddle advanced by repeated multiplication. The optimised transform must give the
// same bits, so that results match on every machine.
void plain_fft(std::vector<Complex>& data, bool inverse) {
    const std::size_t n = data.size();
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j |= bit;
        if (i < j) std::swap(data[i], data[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const float theta = (inverse ? 2.0f : -2.0f) * std::numbers::pi_v<float> / float(len);
        const float sr = std::cos(theta), si = std::sin(theta);
        for (std::size_t s = 0; s < n; s += len) {
            float wr = 1.0f, wi = 0.0f;
            for (std::size_t t = 0; t < len / 2; ++t) {
                const Complex u = data[s + t], x = data[s + t + len / 2];
                const float vr = x.real() * wr - x.imag() * wi, vi = x.real() * wi + x.imag() * wr;
                data[s + t] = Complex(u.real() + vr, u.imag() + vi);
                data[s + t + len / 2] = Complex(u.real() - vr, u.imag() - vi);
                const float nr = wr * sr - wi * si, ni = wr * si + wi * sr;
                wr = nr;
                wi = ni;
            }
        }
    }
    if (inverse)
        for (auto& x : data) x = Complex(x.real() * (1.0f / float(n)), x.imag() * (1.0f / float(n)));
}

// Every length up to 2^19, both directions, with the wide passes and with the baseline ones;
// and 2^21 forward, whose stages above the cache block take more than one column group.
TEST(fft, bit_identical_to_the_plain_stage_by_stage_transform) {
    const auto check = [](std::size_t n, bool inverse, bool wide) {
        auto expected = random_complex(n, 3 + static_cast<unsigned>(n));
        auto got = expected;
        plain_fft(expected, inverse);
        fft::fft(got, inverse);
        std::size_t differ = 0;
        for (std::size_t i = 0; i < n; ++i) differ += std::memcmp(&expected[i], &got[i], sizeof(Complex)) != 0;
        EXPECT_EQ(differ, 0u) << n << (inverse ? " inverse" : " forward") << (wide ? " wide" : " baseline");
    };
    for (bool wide : {true, false}) {
        fft::allow_wide_vectors(wide);
        for (std::size_t n = 1; n <= (1u << 19); n <<= 1)
            for (bool inverse : {false, true}) check(n, inverse, wide);
        check(std::size_t{1} << 21, false, wide);
    }
    fft::allow_wide_vectors(true);
}

// A real series zero-padded, however short against its transform (placed in bit-reversed order
// directly where the padding is most of it), transforms to the bits fft() gives the padding.
TEST(fft, a_padded_series_transforms_as_its_padding) {
    for (bool wide : {true, false}) {
        fft::allow_wide_vectors(wide);
        for (std::size_t n : {1u, 2u, 8u, 4096u, 8192u, 1u << 14, 1u << 19})
            for (std::size_t len : {std::size_t{0}, std::size_t{1}, n / 16, n / 16 + 1, n}) {
                const auto series = testsig::noise(len, 5 + static_cast<unsigned>(len));
                std::vector<Complex> expected(n), got(n, Complex(7.0f, 7.0f));
                for (std::size_t i = 0; i < len; ++i) expected[i] = Complex(series[i], 0.0f);
                fft::fft(expected, false);
                fft::forward_padded(series, got);
                EXPECT_EQ(std::memcmp(expected.data(), got.data(), n * sizeof(Complex)), 0)
                    << n << " points, " << len << " samples" << (wide ? " wide" : " baseline");
            }
    }
    fft::allow_wide_vectors(true);
    std::vector<Complex> short_transform(4);
    EXPECT_THROW(fft::forward_padded(testsig::noise(5, 1), short_transform), std::logic_error);
}

TEST(fft, known_signals) {
    constexpr std::size_t n = 16;
    // An impulse has a flat spectrum; a constant puts everything into bin 0.
    std::vector<Complex> impulse(n), constant(n, Complex(1.0f, 0.0f));
    impulse[0] = 1.0f;
    fft::fft(impulse, false);
    fft::fft(constant, false);
    for (std::size_t k = 0; k < n; ++k) {
        EXPECT_NEAR(impulse[k].real(), 1.0f, 1e-6f);
        EXPECT_NEAR(impulse[k].imag(), 0.0f, 1e-6f);
        EXPECT_NEAR(std::abs(constant[k]), k == 0 ? 16.0f : 0.0f, 1e-5f);
    }
    // The inverse divides by N: the inverse of a flat spectrum is an impulse of height 1.
    std::vector<Complex> flat(n, Complex(1.0f, 0.0f));
    fft::fft(flat, true);
    for (std::size_t k = 0; k < n; ++k) EXPECT_NEAR(flat[k].real(), k == 0 ? 1.0f : 0.0f, 1e-6f);
}

TEST(fft_magnitude_with, pads_to_a_power_of_two_of_at_least_two) {
    struct Case {
        std::vector<float> frame;
        std::vector<float> magnitudes;
    };
    const Case cases[] = {
        {{1.0f}, {1.0f, 1.0f}},                    // 2-point transform
        {{1.0f, 0.0f, 0.0f}, {1.0f, 1.0f, 1.0f}},  // 4-point: impulse, flat
        {{1.0f, 1.0f, 1.0f}, {3.0f, 1.0f, 1.0f}},  // 4-point: DC 3, |1 - 1 + 1| at Nyquist
        {{1.0f, -1.0f}, {0.0f, 2.0f}},             // alternating: all at Nyquist
        {{}, {0.0f, 0.0f}},                        // empty: two zeros
    };
    std::vector<float> mags{9.0f, 9.0f, 9.0f, 9.0f, 9.0f};  // stale contents are cleared
    std::vector<Complex> scratch(7, Complex(5.0f, 5.0f));
    for (const auto& c : cases) {
        fft::magnitude_with(c.frame, mags, scratch);
        ASSERT_EQ(mags.size(), c.magnitudes.size());
        for (std::size_t k = 0; k < mags.size(); ++k) EXPECT_NEAR(mags[k], c.magnitudes[k], 1e-6f);
    }
}

TEST(fft_magnitude_with, frame_of_512_gives_257_magnitudes_of_a_sine) {
    // A sine on bin 32 of 512 points has magnitude 256 there and ~0 elsewhere.
    std::vector<float> frame(512);
    for (std::size_t j = 0; j < 512; ++j) frame[j] = float(std::sin(2.0 * std::numbers::pi * 32.0 * double(j) / 512.0));
    std::vector<float> mags;
    std::vector<Complex> scratch;
    fft::magnitude_with(frame, mags, scratch);
    ASSERT_EQ(mags.size(), 257u);
    for (std::size_t k = 0; k < mags.size(); ++k) EXPECT_NEAR(mags[k], k == 32 ? 256.0f : 0.0f, 1e-3f) << k;
}

}  // namespace
}  // namespace synccore
