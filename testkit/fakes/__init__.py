"""The scripted fake host: fakehost records and answers every host operation, fakeclock
is a virtual clock. The host's own module names (Rotamat, Live_Graph, Percentages) are
top-level modules in modules/, which goes on sys.path (testkit.paths.FAKES_PATH); they
call the host of this package."""
