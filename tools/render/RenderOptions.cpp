/*
 * Turns the render tool's argument list into a RenderOptions value and supplies its usage text.
 * parse walks the arguments once, left to right. Options that take a value read the next argument
 * through a shared lambda that advances the loop index. Input, output and state paths are resolved
 * against the working directory at parse time. --set values are range-checked only when the id
 * names an automatable parameter. Cross-option requirements are checked after the loop, and any
 * failure leaves one line in error and returns nullopt.
 */
#include "RenderOptions.h"
#include "AutomatableParameters.h"
#include "SharedConstants.h"

namespace
{
    // Adds the unit suffix to range error messages; parameters that are not in decibels get no
    // suffix.
    const char* unitOf (const AutomatableParameter& parameter) { return parameter.unit == ParameterUnit::decibels ? " dB" : ""; }

    // The character filter keeps non-numeric text, such as a discrete control's label, from being
    // read as a number. The finiteness check rejects results that are infinite or NaN.
    bool parseNumber (const juce::String& text, double& value)
    {
        const auto trimmed = text.trim();
        // Empty or whitespace-only text fails here, so it never becomes zero.
        if (trimmed.isEmpty() || ! trimmed.containsOnly ("0123456789+-.eE"))
            return false;
        value = trimmed.getDoubleValue();
        return std::isfinite (value);
    }
}

// The exit statuses listed at the end match the constants declared in RenderOptions.
juce::String RenderOptions::usage()
{
    return "usage: aurivox-render --model FILE --input IN.wav --output OUT.wav\n"
           "                      [--mode offline|live] [--block N] [--set ID=VALUE]...\n"
           "                      [--state FILE] [--defaults] [--save-state FILE] [--install]\n"
           "                      [--compensate] [--json] [--quiet]\n"
           "\n"
           "  --model FILE       a model file, or the name of one in the models folder\n"
           "                     (optional with --state: the state's own model is used)\n"
           "  --mode offline     the host's non-real-time path, as a DAW's bounce (default)\n"
           "  --mode live        the real-time path with the inference job, blocks paced in real time\n"
           "  --block N          block size (default 512); the sample rate is the input file's\n"
           "  --set ID=VALUE     p1..p4, wet_gain, dry_gain in 0..1; input_gain, output_gain in dB (-30..30);\n"
           "                     ID may also be one of the model's control names, and VALUE one of a\n"
           "                     discrete control's labels; overrides the model's defaults and the state\n"
           "  --state FILE       restore a saved state first; with --model its values are kept unless\n"
           "                     --defaults is given\n"
           "  --save-state FILE  write the state after the run\n"
           "  --install          copy a model from elsewhere into the models folder first, so that a\n"
           "                     saved state names it\n"
           "  --compensate       trim the reported latency from the start, as a DAW does\n"
           "  --json             print one summary object on stdout\n"
           "  --quiet            no progress bar and no summary line; problems are still reported\n"
           "\n"
           "The output starts with the effect at full level from the first sample: the model is\n"
           "readied on silence that is not written out.\n"
           "\n"
           "Exit status: 0 rendered; 1 nothing rendered (an input, model or state that cannot be\n"
           "used); 2 a usage error; 3 rendered, but the model failed (while being prepared, on\n"
           "some blocks, or with output that is no finite number or runs away). Each kind of\n"
           "problem is one line on stderr, with a count.\n";
}

std::optional<RenderOptions> RenderOptions::parse (const juce::StringArray& arguments, juce::String& error)
{
    RenderOptions options;
    // Tracked separately because a default-constructed juce::File cannot signal that the option
    // was never given.
    bool haveInput = false, haveOutput = false;

    for (int i = 0; i < arguments.size(); ++i)
    {
        const auto& argument = arguments[i];

        // Pre-increments i so the for loop's own ++i moves past the value. For ["--block","256"],
        // i goes 0 to 1 here and then to 2, ending the loop. When the option is the last argument,
        // the lambda names it in error and returns nullopt without advancing.
        const auto value = [&]() -> std::optional<juce::String> {
            if (i + 1 >= arguments.size())
            {
                error = argument + " needs a value";
                return std::nullopt;
            }
            return arguments[++i];
        };

        if (argument == "--model")
        {
            // Kept as the raw string, because it may be a bare name looked up in the models folder
            // later.
            if (auto v = value()) options.model = *v;
            else return std::nullopt;
        }
        else if (argument == "--input")
        {
            if (auto v = value())
            {
                // A relative path is joined to the working directory; an absolute one is used as
                // it stands.
                options.input = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
                haveInput = true;
            }
            else return std::nullopt;
        }
        else if (argument == "--output")
        {
            if (auto v = value())
            {
                options.output = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
                haveOutput = true;
            }
            else return std::nullopt;
        }
        else if (argument == "--mode")
        {
            auto v = value();
            if (! v) return std::nullopt;
            if (*v != "offline" && *v != "live")
            {
                error = "--mode must be 'offline' or 'live', not '" + *v + "'";
                return std::nullopt;
            }
            // A repeated --mode simply overwrites; the last one wins, as with the other
            // single-valued options.
            options.live = *v == "live";
        }
        else if (argument == "--block")
        {
            auto v = value();
            if (! v) return std::nullopt;
            double number = 0;
            // Rejects fractions such as 256.5 and anything outside 16..16384. Exponent forms pass,
            // so "1e3" becomes 1000, which makes the int cast below exact.
            if (! parseNumber (*v, number) || number != std::floor (number) || number < 16 || number > 16384)
            {
                error = "--block must be a whole number from 16 to 16384, not '" + *v + "'";
                return std::nullopt;
            }
            options.blockSize = (int) number;
        }
        else if (argument == "--set")
        {
            auto v = value();
            if (! v) return std::nullopt;
            // Splits at the first '=' only, so the value may itself contain '='. For "p1=0.5" the
            // id is "p1" and the text is "0.5".
            const auto id = v->upToFirstOccurrenceOf ("=", false, false).trim();
            const auto text = v->fromFirstOccurrenceOf ("=", false, false).trim();

            // Without '=', upToFirstOccurrenceOf returns the whole string, so the id would not be
            // empty; hence the explicit contains test. "=0.5" fails through the empty id.
            if (! v->contains ("=") || id.isEmpty())
            {
                error = "--set takes ID=VALUE with ID one of p1, p2, p3, p4, wet_gain, dry_gain, input_gain, output_gain"
                        " or a control name of the model; got '"
                      + *v + "'";
                return std::nullopt;
            }

            // A parameter id takes a number in its range; a control name is checked against the model once it is loaded.
            const auto* range = std::find_if (automatableParameters.begin(), automatableParameters.end(), [&] (auto& r) { return id == r.id; });
            double number = 0;
            const auto isNumber = parseNumber (text, number);

            // Only decibel parameters demand a number. "input_gain=loud" fails here, while "p1=x"
            // passes on as text.
            if (range != automatableParameters.end() && range->unit == ParameterUnit::decibels && ! isNumber)
            {
                error = "--set " + id + " must be a number from " + juce::String (range->minimum) + " to "
                      + juce::String (range->maximum) + unitOf (*range) + ", not '" + text + "'";
                return std::nullopt;
            }

            // Bounds are inclusive, so a value exactly at the minimum or maximum is accepted.
            if (range != automatableParameters.end() && isNumber && (number < range->minimum || number > range->maximum))
            {
                error = "--set " + id + " must be a number from " + juce::String (range->minimum) + " to "
                      + juce::String (range->maximum) + unitOf (*range) + ", not '" + text + "'";
                return std::nullopt;
            }

            // Settings are appended in the order given. A repeated id yields several pairs rather
            // than replacing the earlier one.
            options.settings.emplace_back (id, text);
        }
        else if (argument == "--state")
        {
            if (auto v = value()) options.stateToRestore = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else return std::nullopt;
        }
        else if (argument == "--save-state")
        {
            if (auto v = value()) options.stateToSave = juce::File::getCurrentWorkingDirectory().getChildFile (*v);
            else return std::nullopt;
        }
        else if (argument == "--compensate") options.compensate = true;
        else if (argument == "--defaults") options.applyModelDefaults = true;
        else if (argument == "--install") options.install = true;
        else if (argument == "--json") options.json = true;
        else if (argument == "--quiet") options.quiet = true;
        else
        {
            error = "unknown option '" + argument + "'";
            return std::nullopt;
        }
    }

    // Only the first unmet requirement is reported. A state file can stand in for --model, but
    // --install always needs an explicit model.
    if (! haveInput || ! haveOutput)
        error = "--input and --output are required";
    else if (options.model.isEmpty() && ! options.stateToRestore)
        error = "--model is required (or --state with a saved model)";
    else if (options.install && options.model.isEmpty())
        error = "--install needs --model";

    // One test covers all three requirement failures set just above.
    if (error.isNotEmpty())
        return std::nullopt;

    return options;
}
