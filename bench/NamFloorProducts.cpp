// Compiled with -mavx2 -mfma (bench/CMakeLists.txt): Eigen picks its AVX2 and FMA kernels here.
// Reached only through nam_floor's functions, after supported() has asked the processor.

#include "NamFloorProducts.h"

#include <Eigen/Core>

#include <vector>

namespace nam_floor
{
    namespace
    {
        // Eigen's Random fills entries in [-1, 1], so the scaling keeps every weight and input in
        // [-0.1, 0.1].
        Eigen::MatrixXf randomMatrix (Eigen::Index rows, Eigen::Index columns)
        {
            // Values that stay small through the chained products below.
            return Eigen::MatrixXf::Random (rows, columns) * 0.1f;
        }

        // The output is sized ahead of time, and it is filled through noalias(), so run() writes
        // into existing storage.
        struct Product
        {
            Eigen::MatrixXf weights, input, output;
        };

        class BatchedProducts final : public Products
        {
        public:
            BatchedProducts (const Shape* shapes, int numShapes, int n)
            {
                for (int i = 0; i < numShapes; ++i)
                {
                    // The input has one column per sample, so one product covers the whole block;
                    // for example, rows 16, depth 49 and n 64 add 16*49*64 = 50176 to total.
                    products.push_back ({ randomMatrix (shapes[i].rows, shapes[i].depth), randomMatrix (shapes[i].depth, n),
                                          Eigen::MatrixXf (shapes[i].rows, n) });
                    total += (double) shapes[i].rows * shapes[i].depth * n;
                }
            }

            // Each product reads only its own matrices, so the products share no data and their
            // order does not change the work.
            void run() noexcept override
            {
                for (auto& p : products)
                    p.output.noalias() = p.weights * p.input;
            }

            double multiplyAdds() const noexcept override { return total; }

        private:
            std::vector<Product> products;
            double total = 0.0;
        };

        class RecurrentProducts final : public Products
        {
        public:
            // Each layer's input column stacks its inputs on top of h hidden values; the first
            // layer reads one value and deeper layers read the h outputs of the layer before.
            RecurrentProducts (int numLayers, int h, int n)
                : hidden (h), samples (n)
            {
                for (int l = 0; l < numLayers; ++l)
                {
                    const auto inputs = l == 0 ? 1 : h;
                    // For h 24, the first layer's weights are 96 x 25, which adds 96*25*n to
                    // total, or 153600 for n 64.
                    layers.push_back ({ randomMatrix (4 * h, inputs + h), randomMatrix (inputs + h, 1), Eigen::MatrixXf (4 * h, 1) });
                    total += (double) (4 * h) * (inputs + h) * n;
                }
            }

            void run() noexcept override
            {
                // Samples and layers must run strictly in order, because each product's input
                // holds values written by the products before it.
                for (int j = 0; j < samples; ++j)
                {
                    for (std::size_t l = 0; l < layers.size(); ++l)
                    {
                        auto& p = layers[l];
                        p.output.noalias() = p.weights * p.input;
                        // The next product reads this one's result, as the hidden state is read.
                        p.input.bottomRows (hidden) = p.output.topRows (hidden);
                        // The last layer has no layer after it, so only its own hidden rows are
                        // fed back.
                        if (l + 1 < layers.size())
                            layers[l + 1].input.topRows (hidden) = p.output.topRows (hidden);
                    }
                }
            }

            double multiplyAdds() const noexcept override { return total; }

        private:
            std::vector<Product> layers;
            int hidden, samples;
            double total = 0.0;
        };
    }

    // The caller owns the result, and blockSize becomes the column count of every input.
    std::unique_ptr<Products> batched (const Shape* shapes, int numShapes, int blockSize)
    {
        return std::make_unique<BatchedProducts> (shapes, numShapes, blockSize);
    }

    std::unique_ptr<Products> recurrent (int numLayers, int hiddenSize, int blockSize)
    {
        return std::make_unique<RecurrentProducts> (numLayers, hiddenSize, blockSize);
    }
}
