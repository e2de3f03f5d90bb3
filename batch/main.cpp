// colornet-batch: many pictures through the colornet library, several at a time.
#include "batch.hpp"

int main(int argc, char** argv)
{
    return run_batch(argc, argv);
}
