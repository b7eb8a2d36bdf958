/*
 * Maps an activation name, spelled as a .nam file spells it, to its NamActivation by a linear
 * search over a fixed table. Matching is exact and case-sensitive, so "tanh" finds nothing, and a
 * name not in the table yields an empty optional.
 */
#include "NamActivation.h"

#include <iterator>

namespace
{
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
}

std::optional<NamActivation> namActivationFromName (std::string_view name) noexcept
{
    for (const auto& entry : names)
        if (entry.name == name)
            return entry.activation;

    return std::nullopt;
}
