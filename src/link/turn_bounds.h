#pragma once

// How long the loop's one wait may last, on every platform.

// With nothing to do, the wait ends after this anyway: a backstop, since every input and every
// deadline the loop knows of ends it sooner.
inline constexpr long IDLE_BOUND_MS = 1000;

// While the device's port fails its reads (a port that fails once mostly fails again at once,
// and a hung-up line is always "ready"), it is left out of the wait and read again after this.
inline constexpr long FAILING_DEVICE_BOUND_MS = 10;
