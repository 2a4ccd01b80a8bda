// The engine's Fourier transform: an in-place radix-2 complex FFT and a magnitude spectrum
// that works in buffers owned by the caller. Lengths are element counts; a length that is not
// a power of two is a programming error (std::logic_error).
#pragma once

#include <complex>
#include <span>
#include <vector>

namespace synccore::fft {

// One FFT element: (real, imaginary), 32-bit floats.
using Complex = std::complex<float>;

// Transforms data in place: forward kernel e^(-2 pi i jk/N), or the inverse (also divided by N).
// Throws std::logic_error("fft length must be a power of two") unless the length is 1, 2, 4, ...
void fft(std::span<Complex> data, bool inverse);

// The forward transform of `real` (as real parts) zero-padded to out.size() points: the values
// fft() gives for that padding, bit for bit, without permuting the padding's zeros. The series
// must not be longer than the transform (std::logic_error), whose length fft() accepts.
void forward_padded(std::span<const float> real, std::span<Complex> out);

// Clears both buffers, zero-pads frame to N = max(2, next power of two) points, transforms it
// and leaves the N/2 + 1 magnitudes |X[k]| in magnitudes. The buffers are reused across calls.
void magnitude_with(std::span<const float> frame, std::vector<float>& magnitudes, std::vector<Complex>& scratch);

}  // namespace synccore::fft
