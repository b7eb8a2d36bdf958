#pragma once

#include <array>
#include <cstddef>
#include <string_view>

/** How a parameter's value is applied: a share from 0 to 1, or a level in decibels. */
enum class ParameterUnit
{
    share,
    decibels
};

struct AutomatableParameter
{
    const char* id;
    float minimum;
    float maximum;
    float defaultValue;
    ParameterUnit unit;

    /** The top-level metadata key of a mix default; null for a model control, whose default is
        its entry in the metadata's "aurivox_parameters". */
    const char* metadataDefaultKey;
};

/**
    The eight automatable parameters, declared once. The host's parameter layout, the audio
    path's smoothing, the model's metadata defaults and the render tool's settings all iterate
    this table. Its order is the host's parameter order, which a session's saved automation
    refers to by index: append, never reorder.
*/
inline constexpr std::array<AutomatableParameter, 8> automatableParameters { {
    { "p1", 0.0f, 1.0f, 0.5f, ParameterUnit::share, nullptr },
    { "p2", 0.0f, 1.0f, 0.5f, ParameterUnit::share, nullptr },
    { "p3", 0.0f, 1.0f, 0.5f, ParameterUnit::share, nullptr },
    { "p4", 0.0f, 1.0f, 0.5f, ParameterUnit::share, nullptr },
    { "wet_gain", 0.0f, 1.0f, 1.0f, ParameterUnit::share, "wet_default_value" },
    { "dry_gain", 0.0f, 1.0f, 0.5f, ParameterUnit::share, "dry_default_value" },
    { "output_gain", -30.0f, 30.0f, 0.0f, ParameterUnit::decibels, "output_gain_default_value" },
    { "input_gain", -30.0f, 30.0f, 0.0f, ParameterUnit::decibels, "input_gain_default_value" },
} };

/** The table's index of a parameter id; the table's size for an unknown one. */
constexpr size_t parameterIndex (std::string_view id) noexcept
{
    for (size_t i = 0; i < automatableParameters.size(); ++i)
        if (id == automatableParameters[i].id)
            return i;

    return automatableParameters.size();
}

/** The four model controls, in the order forward_bt takes their rows. */
inline constexpr std::array<size_t, 4> modelControlIndices { parameterIndex ("p1"), parameterIndex ("p2"),
                                                             parameterIndex ("p3"), parameterIndex ("p4") };
