#include "NamActivation.h"

#include <Eigen/Core>

#include <iterator>

namespace
{
    using Values = Eigen::Map<Eigen::ArrayXf>;

    struct NamedActivation
    {
        std::string_view name;
        NamActivation activation;
    };

    constexpr NamedActivation names[] {
        { "Tanh", NamActivation::tanh },
        { "Hardtanh", NamActivation::hardTanh },
        { "Fasttanh", NamActivation::fastTanh },
        { "ReLU", NamActivation::relu },
        { "LeakyReLU", NamActivation::leakyRelu },
        { "PReLU", NamActivation::prelu },
        { "Sigmoid", NamActivation::sigmoid },
        { "SiLU", NamActivation::silu },
        { "Hardswish", NamActivation::hardSwish },
        { "LeakyHardtanh", NamActivation::leakyHardTanh },
    };

    // The slope every parameterless leaky activation takes in the format's engine.
    constexpr float leakySlope = 0.01f;

    void fastTanh (Values x) noexcept
    {
        // The format's rational approximation, term for term, so that a model trained against it
        // hears the same curve.
        const auto ax = x.abs();
        const auto x2 = x * x;
        x = (x * (2.45550750702956f + 2.45550750702956f * ax + (0.893229853513558f + 0.821226666969744f * ax) * x2))
          / (2.44506634652299f + (2.44506634652299f + x2) * (x + 0.814642734961073f * x * ax).abs());
    }
}

std::optional<NamActivation> namActivationFromName (std::string_view name) noexcept
{
    for (const auto& entry : names)
        if (entry.name == name)
            return entry.activation;

    return std::nullopt;
}

void applyNamSigmoid (float* data, int count) noexcept AURIVOX_AUDIO_THREAD
{
    Values x (data, count);
    x = x.logistic();
}

void applyNamTanh (float* data, int count) noexcept AURIVOX_AUDIO_THREAD
{
    Values x (data, count);
    x = x.tanh();
}

void applyNamActivation (NamActivation activation, float* data, int count) noexcept AURIVOX_AUDIO_THREAD
{
    Values x (data, count);

    switch (activation)
    {
        case NamActivation::tanh:
            x = x.tanh();
            break;
        case NamActivation::hardTanh:
            x = x.max (-1.0f).min (1.0f);
            break;
        case NamActivation::fastTanh:
            fastTanh (x);
            break;
        case NamActivation::relu:
            x = x.max (0.0f);
            break;
        case NamActivation::leakyRelu:
        case NamActivation::prelu:
            // max (x, 0) + slope * min (x, 0): x itself above zero, slope * x below, exactly.
            x = x.max (0.0f) + leakySlope * x.min (0.0f);
            break;
        case NamActivation::sigmoid:
            x = x.logistic();
            break;
        case NamActivation::silu:
            x = x * x.logistic();
            break;
        case NamActivation::hardSwish:
            x = (x <= -3.0f).select (0.0f, (x >= 3.0f).select (x, x * (x + 3.0f) / 6.0f));
            break;
        case NamActivation::leakyHardTanh:
            x = (x < -1.0f).select ((x + 1.0f) * leakySlope - 1.0f,
                                    (x > 1.0f).select ((x - 1.0f) * leakySlope + 1.0f, x));
            break;
    }
}
