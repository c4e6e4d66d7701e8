package kestro.tav.mgmt.kvt;

import com.fasterxml.jackson.databind.JsonNode;
import com.fasterxml.jackson.databind.node.ArrayNode;
import com.fasterxml.jackson.databind.node.ObjectNode;
import java.io.PrintWriter;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Optional;
import kestro.tav.mgmt.registry.Registry;
import kestro.tav.mgmt.registry.SecurityType;
import picocli.CommandLine.Command;
import picocli.CommandLine.Option;
import picocli.CommandLine.Parameters;

/**
 * Export of a sub-tree to JSON and its import. A node is
 * {@code {"name", "type": "none"|"text"|"list", "value" or "values", "user",
 * "group", "children": [...]}}; the top node carries the full "key". The
 * natives give a value as text or as a list, not its stored data type: a
 * value read as more than one string is a list, any other a text.
 */
final class Transfer {
  private Transfer() {}

  /** Shows progress on a terminal once a transfer has gone on for a while. */
  static final class Progress {
    private final String verb;
    private final boolean terminal = System.console() != null;
    private int count;

    Progress(String verb) {
      this.verb = verb;
    }

    void step(PrintWriter err) {
      if (++count % 500 == 0 && terminal) {
        err.print("\r" + verb + " " + count + " keys");
        err.flush();
      }
    }

    void done(PrintWriter err) {
      if (count >= 500 && terminal) {
        err.println("\r" + verb + " " + count + " keys");
        err.flush();
      }
    }
  }

  static ObjectNode exportTree(Registry registry, String key, Progress progress) {
    ObjectNode node = Kvt.JSON.createObjectNode();
    node.put("key", key);
    fill(registry, key, node, progress, null);
    return node;
  }

  private static void fill(Registry registry, String key, ObjectNode node, Progress progress,
      PrintWriter err) {
    List<String> list = registry.getList(key);
    Optional<String> text = registry.get(key);
    if (list.size() > 1) {
      node.put("type", "list");
      ArrayNode values = node.putArray("values");
      list.forEach(values::add);
    } else if (text.isPresent()) {
      node.put("type", "text");
      node.put("value", text.get());
    } else {
      node.put("type", "none");
    }
    registry.owner(key).ifPresent(u -> node.put("user", u));
    registry.group(key).ifPresent(g -> node.put("group", g));
    if (progress != null && err != null) progress.step(err);
    ArrayNode children = node.putArray("children");
    for (String name : registry.list(key)) {
      ObjectNode child = children.addObject();
      child.put("name", name);
      fill(registry, key + "." + name, child, progress, err);
    }
  }

  @Command(name = "export", mixinStandardHelpOptions = true,
      description = "Writes a sub-tree with its values and owners as JSON.")
  static final class Export extends Commands.Base {
    @Parameters(paramLabel = "KEY") String key;

    @Option(names = {"-o", "--output"}, paramLabel = "FILE", description = "Write to FILE.")
    Path output;

    @Override
    int run(Registry registry) throws Exception {
      if (!registry.exists(key)) throw new Kvt.Missing(key);
      Progress progress = new Progress("exported");
      PrintWriter err = this.err;
      ObjectNode node = Kvt.JSON.createObjectNode();
      node.put("key", key);
      fill(registry, key, node, progress, err);
      progress.done(err);
      String text = Kvt.JSON.writeValueAsString(node);
      if (output != null) {
        Files.writeString(output, text + "\n");
      } else {
        out().println(text);
      }
      return Kvt.OK;
    }
  }

  @Command(name = "import", mixinStandardHelpOptions = true,
      description = "Creates the keys of an export, with their values and owners.")
  static final class Import extends Commands.Base {
    @Parameters(paramLabel = "FILE") Path input;

    @Option(names = "--into", paramLabel = "KEY",
        description = "Import the top node as KEY instead of its exported name.")
    String into;

    @Override
    int run(Registry registry) throws Exception {
      JsonNode root = Kvt.JSON.readTree(input.toFile());
      String key = into != null ? into : text(root, "key");
      if (key == null) {
        throw new Kvt.Usage(input + " has no \"key\" and no --into was given");
      }
      Progress progress = new Progress("imported");
      PrintWriter err = this.err;
      List<String> made = new ArrayList<>();
      place(registry, key, root, progress, err, made);
      progress.done(err);
      if (kvt.json) {
        ObjectNode n = object().put("key", key).put("keys", made.size());
        json(n);
      }
      return Kvt.OK;
    }

    private void place(Registry registry, String key, JsonNode node, Progress progress,
        PrintWriter err, List<String> made) {
      if (!registry.exists(key)) {
        String user = text(node, "user");
        String group = text(node, "group");
        registry.create(key, user != null ? SecurityType.USER_OWNED : SecurityType.OPEN, user,
            group);
      }
      switch (String.valueOf(text(node, "type"))) {
        case "list": {
          List<String> values = new ArrayList<>();
          node.path("values").forEach(v -> values.add(v.asText()));
          registry.setList(key, values);
          break;
        }
        case "text":
          registry.set(key, node.path("value").asText());
          break;
        default:
          break;
      }
      made.add(key);
      progress.step(err);
      for (JsonNode child : node.path("children")) {
        String name = text(child, "name");
        if (name == null) {
          throw new Kvt.Usage("a child of " + key + " has no \"name\"");
        }
        place(registry, key + "." + name, child, progress, err, made);
      }
    }
  }

  private static String text(JsonNode node, String field) {
    JsonNode v = node.get(field);
    return v == null || v.isNull() ? null : v.asText();
  }
}
