#pragma once

#include <memory>

/** The machine's floor for a native model's block: the same multiply-adds as the model's
    layers need, done as plain Eigen matrix products (compiled for AVX2 and FMA, the widest set
    the engine runs), with nothing else (no activation, no history, no copies). The products
    live in NamFloorProducts.cpp, the one file built for AVX2: call them only where supported()
    says so. Only plain values cross into that file, so that no inline function of the standard
    library is compiled there for AVX2 and then kept by the linker for the baseline's callers. */
namespace nam_floor
{
    /** Whether the processor runs the products (AVX2 and FMA on x86-64). Defined with the
        benchmarks, in a file built for the baseline. */
    bool supported() noexcept;

    /** One product per block: [rows x depth] x [depth x N]. */
    struct Shape
    {
        int rows, depth;
    };

    class Products
    {
    public:
        virtual ~Products() = default;

        /** One block's worth of products. */
        virtual void run() noexcept = 0;

        /** Multiply-adds per block, to show with the timing. */
        virtual double multiplyAdds() const noexcept = 0;
    };

    /** A block of N samples through layers batched over the block (a WaveNet's). */
    std::unique_ptr<Products> batched (const Shape* shapes, int numShapes, int blockSize);

    /** Per sample, the LSTM's gates [4H x (in + H)] x [(in + H) x 1] for each of numLayers layers,
        each sample's input taken from the one before (the recurrence leaves nothing to batch). */
    std::unique_ptr<Products> recurrent (int numLayers, int hiddenSize, int blockSize);
}
