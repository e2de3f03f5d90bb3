// colornet-batch: many pictures through colornet, several at a time.
#include "batch.hpp"

int main(int argc, char** argv)
{
    return run_batch(argc, argv);
}
