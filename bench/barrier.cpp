// The least an MPI job does: initialise, pass one barrier, finalise. What
// a job of small-mpi with no files takes beyond this is its own.
#include <mpi.h>

int main(int argc, char** argv) {
  MPI_Init(&argc, &argv);
  MPI_Barrier(MPI_COMM_WORLD);
  MPI_Finalize();
  return 0;
}
