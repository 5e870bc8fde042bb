#include "program.h"

int main(int argc, char** argv)
{
    return maravel::runProgram(argc, argv);
}
