#pragma once

#include "ThreadRules.h"

#include <optional>
#include <string_view>

/**
    The activations a .nam file's WaveNet layer arrays may name, under the names the format uses
    (PyTorch's class names). The 0.5.x engine knows Tanh, Hardtanh, Fasttanh, ReLU, LeakyReLU and
    Sigmoid; SiLU, Hardswish, LeakyHardtanh and PReLU came later under the same file version, and
    are read here too. Given by name, LeakyReLU, PReLU and LeakyHardtanh take the engine's fixed
    slope of 0.01 (and LeakyHardtanh its corners at -1 and 1): a name carries no parameters.

    Tanh and Sigmoid are computed to float precision (within a couple of units in the last
    place), vectorised (NamKernels); Fasttanh is the format's own rational approximation, since a
    file that names it was trained against it.
*/
enum class NamActivation
{
    tanh,
    hardTanh,
    fastTanh,
    relu,
    leakyRelu,
    prelu,
    sigmoid,
    silu,
    hardSwish,
    leakyHardTanh
};

/** The activation a file names, or nothing for a name the format does not know. */
std::optional<NamActivation> namActivationFromName (std::string_view name) noexcept;
