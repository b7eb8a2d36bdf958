#include "ModelCodeInspector.h"
#include "ModelOperatorList.h"

#include <torch/csrc/jit/api/function_impl.h>
#include <torch/csrc/jit/passes/inliner.h>

#include <algorithm>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace
{
    const std::string unlistedReason = "uses an operator that is not tensor computation";
    const std::string hiddenCallReason = "calls code that cannot be inspected";

    /** Operator name → reason to refuse it (empty: allowed), read once from the built-in list. */
    const std::unordered_map<std::string, std::string>& operatorVerdicts()
    {
        static const auto verdicts = [] {
            std::unordered_map<std::string, std::string> result;
            std::istringstream lines (modelOperatorListText);

            for (std::string line; std::getline (lines, line);)
            {
                const auto first = line.find_first_not_of (" \t\r");
                if (first == std::string::npos || line[first] == '#')
                    continue;

                line.erase (0, first);
                line.erase (line.find_last_not_of (" \t\r") + 1);

                if (line[0] != '!')
                {
                    result[line] = {};
                    continue;
                }

                const auto nameEnd = line.find_first_of (" \t", 1);
                const auto name = line.substr (1, nameEnd == std::string::npos ? std::string::npos : nameEnd - 1);
                const auto reasonStart = nameEnd == std::string::npos ? std::string::npos : line.find_first_not_of (" \t", nameEnd);
                result[name] = reasonStart == std::string::npos ? unlistedReason : line.substr (reasonStart);
            }

            return result;
        }();

        return verdicts;
    }

    /** The first refused node of a graph, blocks and subgraphs included, walked without recursion. */
    std::string findRefusedNode (torch::jit::Graph& graph)
    {
        std::vector<torch::jit::Block*> pending { graph.block() };

        // Depth first, a block's nodes in order: each block pushes its inner blocks in reverse
        // after its own nodes are seen, so the order does not depend on anything but the graph.
        while (! pending.empty())
        {
            auto* block = pending.back();
            pending.pop_back();
            std::vector<torch::jit::Block*> inner;

            for (auto* node : block->nodes())
            {
                const auto kind = node->kind();
                const std::string name = kind.toQualString();

                // What inlining left of a call goes where the walk cannot follow.
                if (kind == c10::prim::CallMethod || kind == c10::prim::CallFunction)
                    return hiddenCallReason + " (" + name + ")";

                if (const auto reason = ModelCodeInspector::reasonToRefuse (name); ! reason.empty())
                    return reason + " (" + name + ")";

                for (auto* nested : node->blocks())
                    inner.push_back (nested);

                if (node->hasAttribute (c10::attr::Subgraph))
                    inner.push_back (node->g (c10::attr::Subgraph)->block());
            }

            pending.insert (pending.end(), inner.rbegin(), inner.rend());
        }

        return {};
    }
}

std::string ModelCodeInspector::reasonToRefuse (const std::string& qualifiedOperator)
{
    const auto& verdicts = operatorVerdicts();
    const auto found = verdicts.find (qualifiedOperator);
    return found == verdicts.end() ? unlistedReason : found->second;
}

std::string ModelCodeInspector::findRefusal (const torch::jit::Module& module)
{
    for (const auto& owner : module.modules())
    {
        auto methods = owner.get_methods();
        std::sort (methods.begin(), methods.end(), [] (const auto& a, const auto& b) { return a.name() < b.name(); });

        for (const auto& method : methods)
        {
            auto* function = torch::jit::tryToGraphFunction (method.function());

            if (function == nullptr)
                return hiddenCallReason + " (" + method.name() + ")";

            // A copy: inlining in place would change the graph the model runs.
            const auto graph = function->graph()->copy();
            torch::jit::Inline (*graph);

            if (auto refusal = findRefusedNode (*graph); ! refusal.empty())
                return refusal;
        }
    }

    return {};
}
