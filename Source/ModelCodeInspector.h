#pragma once

#include <torch/script.h>

#include <string>

/**
    Decides whether a loaded TorchScript model only computes. A model file is a program: its
    methods may call any operator LibTorch registers, among them ones that read and write files
    (aten::from_file maps any path into a tensor). Before any of a model's methods runs, every
    method of the module and of each submodule is inlined (so that the functions and methods it
    calls are walked too) and every node of every block is looked up in the operator list the
    model kit ships (model_operators.txt): an operator it does not allow is refused, and so is a
    call that inlining could not see into (an interface, a custom class).

    Runs on whichever thread loads a model (the engine-update job, the tools), before the model
    is handed to anyone; pure otherwise.
*/
class ModelCodeInspector
{
public:
    /** Empty when the model may run; otherwise why not, phrased to follow "this model ", with the
        operator in parentheses: "reads or writes files (aten::from_file)". Methods are walked in
        name order and nodes in graph order, so the answer is the same on every run. */
    static std::string findRefusal (const torch::jit::Module& module);

    /** The verdict on one operator: empty when allowed, else the reason (without the operator). */
    static std::string reasonToRefuse (const std::string& qualifiedOperator);
};
