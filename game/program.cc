// The program: the shell's entry point (qov_qovkit_main) runs the game layer's application, which
// qov_game holds; this unit only gives the executable a source of its own.
