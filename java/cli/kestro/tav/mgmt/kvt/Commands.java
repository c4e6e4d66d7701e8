package kestro.tav.mgmt.kvt;

import com.fasterxml.jackson.databind.node.ArrayNode;
import com.fasterxml.jackson.databind.node.ObjectNode;
import java.io.PrintWriter;
import java.util.List;
import java.util.Optional;
import java.util.concurrent.Callable;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.SecurityType;
import kestro.tav.mgmt.registry.ValueType;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;
import picocli.CommandLine.ParentCommand;

/** The sub-commands that read and change single keys and trees. */
final class Commands {
  private Commands() {}

  /** What every sub-command shares: the options of kvt and its output. */
  abstract static class Base implements Callable<Integer> {
    @ParentCommand Kvt kvt;
    private final PrintWriter out = new PrintWriter(System.out, true);
    final PrintWriter err = new PrintWriter(System.err, true);

    PrintWriter out() {
      return out;
    }

    void json(Object node) throws Exception {
      out().println(Kvt.JSON.writeValueAsString(node));
      out().flush();
    }

    ObjectNode object() {
      return Kvt.JSON.createObjectNode();
    }

    /** The text, or JSON null for an empty Optional. */
    static void put(ObjectNode node, String field, Optional<String> value) {
      if (value.isPresent()) {
        node.put(field, value.get());
      } else {
        node.putNull(field);
      }
    }

    @Override
    public final Integer call() throws Exception {
      try (Registry registry = kvt.open()) {
        return run(registry);
      } finally {
        out().flush();
      }
    }

    abstract int run(Registry registry) throws Exception;
  }

  @Command(name = "get", mixinStandardHelpOptions = true, description = "Prints a key's value.")
  static final class Get extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Option(names = "--list", description = "Read the value as a string list, one a line.")
    boolean list;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      if (list) {
        List<String> values = registry.getList(key);
        if (kvt.json) {
          ObjectNode n = object().put("key", key);
          ArrayNode a = n.putArray("values");
          values.forEach(a::add);
          json(n);
        } else {
          values.forEach(out()::println);
        }
        return Kvt.OK;
      }
      Optional<String> value = registry.get(key);
      if (kvt.json) {
        ObjectNode n = object().put("key", key);
        put(n, "value", value);
        json(n);
      } else {
        value.ifPresent(out()::println);
      }
      return Kvt.OK;
    }
  }

  @Command(name = "set", mixinStandardHelpOptions = true,
      description = "Stores a value, creating the key when it is missing.")
  static final class Set extends Base {
    @Parameters(index = "0", paramLabel = "KEY") String key;

    @Parameters(index = "1..*", arity = "1..*", paramLabel = "VALUE",
        description = "The value (several for a list).")
    List<String> values;

    @Option(names = {"-t", "--type"}, paramLabel = "TYPE", defaultValue = "text",
        description = "text, int (4 bytes), long (8 bytes) or list; default ${DEFAULT-VALUE}.")
    String type;

    @Override
    int run(Registry registry) throws Exception {
      switch (type) {
        case "list":
          registry.setList(key, values);
          break;
        case "text":
        case "int":
        case "long":
          if (values.size() != 1) {
            throw new Kvt.Usage("a " + type + " value is one VALUE; use --type list for several");
          }
          ValueType t = type.equals("int") ? ValueType.INT
              : type.equals("long") ? ValueType.LONG : ValueType.TEXT;
          registry.set(key, values.get(0), t);
          break;
        default:
          throw new Kvt.Usage("unknown type " + type + " (text, int, long or list)");
      }
      if (kvt.json) json(object().put("key", key).put("written", true));
      return Kvt.OK;
    }
  }

  @Command(name = "ls", mixinStandardHelpOptions = true, description = "Lists a key's sub-keys.")
  static final class Ls extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      List<String> names = registry.list(key);
      if (kvt.json) {
        ArrayNode a = Kvt.JSON.createArrayNode();
        names.forEach(a::add);
        json(a);
      } else {
        names.forEach(out()::println);
      }
      return Kvt.OK;
    }
  }

  @Command(name = "tree", mixinStandardHelpOptions = true,
      description = "Draws a key's sub-tree.")
  static final class Tree extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Option(names = {"-v", "--values"}, description = "Show the values.") boolean values;

    @Option(names = {"-o", "--owners"}, description = "Show the owners.") boolean owners;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      if (kvt.json) {
        json(Transfer.exportTree(registry, key, null));
        return Kvt.OK;
      }
      out().println(key + details(registry, key));
      draw(registry, key, "");
      return Kvt.OK;
    }

    private void draw(Registry registry, String key, String indent) {
      List<String> names = registry.list(key);
      for (int i = 0; i < names.size(); i++) {
        boolean last = i == names.size() - 1;
        String child = key + "." + names.get(i);
        out().println(indent + (last ? "\u2514\u2500\u2500 " : "\u251c\u2500\u2500 ")
            + names.get(i) + details(registry, child));
        draw(registry, child, indent + (last ? "    " : "\u2502   "));
      }
    }

    private String details(Registry registry, String key) {
      StringBuilder s = new StringBuilder();
      if (values) {
        List<String> list = registry.getList(key);
        if (list.size() > 1) {
          s.append(" = ").append(list);
        } else {
          registry.get(key).ifPresent(v -> s.append(" = ").append(v));
        }
      }
      if (owners) {
        s.append("  [").append(registry.owner(key).orElse("-")).append(':')
            .append(registry.group(key).orElse("-")).append(']');
      }
      return s.toString();
    }
  }

  @Command(name = "exists", mixinStandardHelpOptions = true,
      description = "Answers by exit status whether a key exists (0 yes, 1 no).")
  static final class Exists extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Override
    int run(Registry registry) throws Exception {
      boolean exists = registry.exists(key);
      if (kvt.json) json(object().put("key", key).put("exists", exists));
      return exists ? Kvt.OK : Kvt.MISSING;
    }
  }

  @Command(name = "create", mixinStandardHelpOptions = true,
      description = "Creates a key without a value.")
  static final class Create extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Option(names = {"-s", "--security"}, paramLabel = "TYPE", defaultValue = "PROCESS_OWNED",
        description = "One of ${COMPLETION-CANDIDATES}; default ${DEFAULT-VALUE}.")
    SecurityType security;

    @Option(names = {"-u", "--user"}, description = "The owner to give.") String user;

    @Option(names = {"-g", "--group"}, description = "The group to give.") String group;

    @Override
    int run(Registry registry) throws Exception {
      registry.create(key, security, user, group);
      if (kvt.json) json(object().put("key", key).put("created", true));
      return Kvt.OK;
    }
  }

  @Command(name = "rm", mixinStandardHelpOptions = true, description = "Deletes a key.")
  static final class Rm extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Option(names = {"-r", "--recursive"}, description = "Delete its sub-keys too.")
    boolean recursive;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      registry.delete(key, recursive);
      if (kvt.json) json(object().put("key", key).put("deleted", true));
      return Kvt.OK;
    }
  }

  @Command(name = "owner", mixinStandardHelpOptions = true,
      description = "Prints a key's owning user and group.")
  static final class Owner extends Base {
    @Parameters(paramLabel = "KEY") String key;

    @Override
    int run(Registry registry) throws Exception {
      Optional<String> user = registry.owner(key);
      Optional<String> group = registry.group(key);
      if (kvt.json) {
        ObjectNode n = object().put("key", key);
        put(n, "user", user);
        put(n, "group", group);
        json(n);
      } else {
        out().println(user.orElse("-") + " " + group.orElse("-"));
      }
      return Kvt.OK;
    }
  }

  @Command(name = "cp", mixinStandardHelpOptions = true,
      description = "Copies a key's value and sub-tree onto an existing key.")
  static final class Cp extends Base {
    @Parameters(index = "0", paramLabel = "SOURCE") String source;
    @Parameters(index = "1", paramLabel = "DEST") String destination;

    @Option(names = {"-s", "--security"}, paramLabel = "TYPE", defaultValue = "PRESERVED",
        description = "How the destination's security follows the source's: "
            + "${COMPLETION-CANDIDATES}; default ${DEFAULT-VALUE}.")
    SecurityType security;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(source)) throw new Kvt.Missing(source);
      if (!registry.exists(destination)) throw new Kvt.Missing(destination);
      registry.copy(source, destination, security);
      if (kvt.json) json(object().put("source", source).put("destination", destination));
      return Kvt.OK;
    }
  }

  @Command(name = "mv", mixinStandardHelpOptions = true,
      description = "Moves a key and its sub-tree under another parent with a new name.")
  static final class Mv extends Base {
    @Parameters(index = "0", paramLabel = "KEY") String key;
    @Parameters(index = "1", paramLabel = "PARENT") String parent;
    @Parameters(index = "2", paramLabel = "NAME") String name;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      if (!registry.exists(parent)) throw new Kvt.Missing(parent);
      registry.move(key, parent, name);
      if (kvt.json) json(object().put("key", parent + "." + name));
      return Kvt.OK;
    }
  }
}
