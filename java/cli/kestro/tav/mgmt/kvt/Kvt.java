package kestro.tav.mgmt.kvt;

import com.fasterxml.jackson.databind.ObjectMapper;
import com.fasterxml.jackson.databind.SerializationFeature;
import java.io.PrintWriter;
import java.nio.file.Path;
import java.util.concurrent.Callable;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.RegistryException;
import picocli.CommandLine;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.ScopeType;

/**
 * The kvt command: the registry for operators. Exit status 0 on success, 1 for
 * a key that does not exist (or {@code exists} answering no), 2 for a usage
 * error, 3 for any other registry failure.
 */
@Command(
    name = "kvt",
    mixinStandardHelpOptions = true,
    versionProvider = Kvt.Version.class,
    description = "Reads and changes the cluster registry.",
    subcommands = {
      Commands.Get.class, Commands.Set.class, Commands.Ls.class, Commands.Tree.class,
      Commands.Exists.class, Commands.Create.class, Commands.Rm.class, Commands.Owner.class,
      Commands.Cp.class, Commands.Mv.class, Transfer.Export.class, Transfer.Import.class,
      CommandLine.HelpCommand.class
    })
public final class Kvt implements Callable<Integer> {
  public static final int OK = 0;
  public static final int MISSING = 1;
  public static final int USAGE = 2;
  public static final int FAILURE = 3;

  static final ObjectMapper JSON =
      new ObjectMapper().enable(SerializationFeature.INDENT_OUTPUT);

  @Option(names = "--registry", paramLabel = "FILE", scope = ScopeType.INHERIT,
      description = "The store file (the kvt launcher hands it to the library as KVT_REGISTRY).")
  Path registry;

  @Option(names = "--trace", scope = ScopeType.INHERIT, description = "Trace the natives' steps.")
  boolean trace;

  @Option(names = "--trace-file", paramLabel = "FILE", scope = ScopeType.INHERIT,
      description = "Where trace goes (default: standard output, or the Java trace class).")
  Path traceFile;

  @Option(names = "--json", scope = ScopeType.INHERIT, description = "Output JSON for scripts.")
  boolean json;

  /** Opens the registry with the command's options. */
  Registry open() {
    String env = System.getenv("KVT_REGISTRY");
    if (registry != null && (env == null || !same(Path.of(env), registry))) {
      throw new Usage("--registry needs the kvt launcher, which hands the file to the library");
    }
    return Registry.open(trace || traceFile != null, traceFile);
  }

  private static boolean same(Path a, Path b) {
    return a.toAbsolutePath().normalize().equals(b.toAbsolutePath().normalize());
  }

  @Override
  public Integer call() {
    CommandLine.usage(this, System.out);
    return USAGE;
  }

  /** The version of the build. */
  static final class Version implements CommandLine.IVersionProvider {
    @Override
    public String[] getVersion() {
      String v = Kvt.class.getPackage().getImplementationVersion();
      return new String[] {"kvt " + (v != null ? v : "development")};
    }
  }

  /** Runs the command line and gives its exit status. */
  public static int run(String... args) {
    CommandLine line = new CommandLine(new Kvt());
    PrintWriter err = line.getErr();
    line.setParameterExceptionHandler((e, a) -> {
      err.println("kvt: " + e.getMessage());
      err.flush();
      return USAGE;
    });
    line.setExecutionExceptionHandler((e, cmd, parsed) -> {
      if (e instanceof RegistryException) {
        RegistryException r = (RegistryException) e;
        err.println("kvt: " + r.getMessage());
        err.flush();
        return r.isNoSuchKey() ? MISSING : FAILURE;
      }
      if (e instanceof Missing) {
        err.println("kvt: " + e.getMessage());
        err.flush();
        return MISSING;
      }
      if (e instanceof Usage) {
        err.println("kvt: " + e.getMessage());
        err.flush();
        return USAGE;
      }
      err.println("kvt: " + e);
      err.flush();
      return FAILURE;
    });
    return line.execute(args);
  }

  public static void main(String[] args) {
    System.exit(run(args));
  }

  /** Arguments that do not fit together. */
  static final class Usage extends RuntimeException {
    private static final long serialVersionUID = 1L;

    Usage(String message) {
      super(message);
    }
  }

  /** A key that the command needs and that does not exist. */
  static final class Missing extends RuntimeException {
    private static final long serialVersionUID = 1L;

    Missing(String key) {
      super("key " + key + " does not exist");
    }
  }
}
