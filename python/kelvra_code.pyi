"""KELVRA Code - Native AI coding agent library for Python."""

from collections.abc import Awaitable, Callable, Sequence
from typing import Any, ClassVar, Literal, TypeAlias, final

# The kinds an AgentEvent can be: EventType's values. Typed as literals, so that a misspelt kind
# ("text-delta") in a comparison with event_type is a type error under --strict.
_EventName: TypeAlias = Literal[
    "start",
    "turn_start",
    "text_delta",
    "tool_start",
    "tool_end",
    "tool_output_delta",
    "turn_end",
    "end",
    "error",
    "confirmation_required",
    "confirmation_received",
    "confirmation_timeout",
    "external_task_pending",
    "external_task_completed",
    "permission_denied",
    "tool_input_delta",
    "subagent_start",
    "subagent_progress",
    "subagent_end",
    "btw_answer",
    "unknown",
]
# The lifecycle events a hook can be registered for; any other name raises ValueError.
_HookEventName: TypeAlias = Literal[
    "pre_tool_use",
    "post_tool_use",
    "generate_start",
    "generate_end",
    "session_start",
    "session_end",
    "skill_load",
    "skill_unload",
    "pre_prompt",
    "post_response",
    "on_error",
]

@final
class CancelledError(RuntimeError):
    """The operation ended because it was cancelled (Session.cancel, or the session going away), not because it failed. A subclass of RuntimeError."""

@final
class Agent:
    """AI coding agent. Create with `Agent.create()`, then call `agent.session()`."""

    @staticmethod
    def create(config_source: str) -> Agent:
        """Create an Agent from a config file path or inline HCL string.

        Args:
            config_source: Path to a .hcl file, or an inline HCL string.
        """
    def session(
        self,
        workspace: str,
        options: SessionOptions | None = None,
        model: str | None = None,
        builtin_skills: bool | None = None,
        skill_dirs: list[str] | tuple[str, ...] | None = None,
        agent_dirs: list[str] | tuple[str, ...] | None = None,
        queue_config: SessionQueueConfig | None = None,
        permissive: bool | None = None,
        planning: bool | None = None,
        goal_tracking: bool | None = None,
        max_parse_retries: int | None = None,
        tool_timeout_ms: int | None = None,
        circuit_breaker_threshold: int | None = None,
    ) -> Session:
        """Bind to a workspace directory, returning a Session.

        Args:
            workspace: The workspace directory.
            options: A SessionOptions with the session's settings; when given, model,
                builtin_skills, skill_dirs, agent_dirs and queue_config are ignored.
            model: Model override as "provider/model" (e.g. "openai/gpt-4o").
            builtin_skills: Enable the built-in skills.
            skill_dirs: Directories to scan for skill files.
            agent_dirs: Directories to scan for agent files.
            queue_config: A SessionQueueConfig for lane-based tool execution.
            permissive: Allow all tools without confirmation.
            planning: Enable planning mode.
            goal_tracking: Enable goal tracking.
            max_parse_retries: Consecutive parse errors before the run aborts.
            tool_timeout_ms: Per-tool execution timeout in milliseconds.
            circuit_breaker_threshold: LLM API failures before the run aborts.
        """
    def resume_session(
        self, session_id: str, options: SessionOptions, permissive: bool | None = None
    ) -> Session:
        """Resume a previously saved session by ID.

        ``options.session_store`` must point to the store in which the session was
        saved, for example::

            opts = SessionOptions()
            opts.session_store = FileSessionStore("./sessions")
            session = agent.resume_session("my-session", opts, permissive=True)

        The session comes back with its id, its workspace and its history as last
        saved: by `Session.save`, or after each `send` when ``auto_save`` is set (a
        stream saves nothing). A session that was never saved is not found.

        Args:
            session_id: The id the session was saved under.
            options: A SessionOptions naming the store (and the session's settings).
            permissive: Allow all tools without confirmation, as for ``session``.
        """
    def session_for_agent(
        self,
        workspace: str,
        agent_name: str,
        agent_dirs: list[str] | tuple[str, ...] | None = None,
        options: SessionOptions | None = None,
    ) -> Session:
        """Create a session pre-configured from a named agent definition.

        The agent is looked up by name among the built-in agents (explore, general,
        plan, title, summary) and those defined by the files of ``agent_dirs``; the
        session takes the agent's permissions, system prompt, model and step limit
        wherever ``options`` leaves them unset.

        Args:
            workspace: The workspace directory.
            agent_name: The agent definition's name, matched exactly.
            agent_dirs: Directories of agent definition files to read first.
            options: A SessionOptions with the session's settings.
        """
    def refresh_mcp_tools(self) -> None:
        """Re-fetch the tool definitions of all connected global MCP servers and update
        the agent-level cache.

        Sessions created after the call see the refreshed tool list; existing sessions
        are unaffected.
        """

@final
class Session:
    """Workspace-bound session. All LLM and tool operations happen here."""

    def send(self, prompt: str, history: list[dict[str, Any]] | None = None) -> AgentResult:
        """Send a prompt and wait for the complete response.

        Args:
            prompt: The prompt text.
            history: Optional conversation to run on instead of the session's own,
                as a list of dicts such as
                [{"role": "user", "content": [{"type": "text", "text": "..."}]}].
                The session's history is neither read nor changed then.

        Returns:
            AgentResult with the final text, the tool-call count and the usage.
        """
    def cancel(self) -> bool:
        """Cancel the current ongoing operation (send/stream) and the background tasks.

        An operation in progress is stopped as soon as possible: a `send` or
        `send_with_attachments` it stops raises CancelledError (a RuntimeError), a
        stream it stops ends with neither "end" nor "error". The session's
        background tasks (``task`` calls with ``background: true``, of this run or
        earlier ones) are cancelled too: those waiting for a turn never start, those
        running end.

        Returns:
            True if an operation or a background task was cancelled, False if there
            was none.
        """
    def end_background_processes(self) -> None:
        """End every process the session's commands left running in the background.

        Servers and jobs started with ``&`` or ``nohup`` are ended, whole process
        tree and all, as when the session is dropped; the session stays usable and
        its next commands may start new ones.
        """
    def history(self) -> list[dict[str, Any]]:
        """Return the session's conversation history as a list of dicts.

        Each item is {"role": str, "content": [{"type": "text", "text": str}, ...]}. The list is a new copy on every call.
        """
    def save(self) -> None:
        """Save the session to the configured store.

        What is saved is the session's id, workspace and history. A session saves
        itself only when ``SessionOptions.auto_save`` is set, after each `send`;
        streamed runs write no history, so after streams alone this saves the
        history as the last `send` left it (empty when there was none).

        Returns None; without a configured store nothing is written.
        """
    @property
    def session_id(self) -> str:
        """Return the session ID."""
    @property
    def workspace(self) -> str:
        """Return the workspace path."""
    @property
    def init_warning(self) -> str | None:
        """Return any deferred init warning (e.g. memory store failed to initialize)."""
    @property
    def has_memory(self) -> bool:
        """Check if memory is configured for this session."""
    def read_file(self, path: str) -> str:
        """Read a file from the workspace.

        Returns the read tool's output, also its error text when the read fails.

        A direct call is the host's own, and the host is trusted: it runs without the session's
        rules (the permissive setting, an agent type's permissions). A host that wants them to
        hold opens the session with the agent type whose rules should hold
        (Agent.session_for_agent) and asks for the work through `send`, where every call the
        model makes is judged.
        """
    def bash(self, command: str) -> str:
        """Execute a bash command in the workspace.

        Returns the command's output text, whatever its exit status.

        A direct call is the host's own, and the host is trusted: it runs without the session's
        rules (the permissive setting, an agent type's permissions). A host that wants them to
        hold opens the session with the agent type whose rules should hold
        (Agent.session_for_agent) and asks for the work through `send`, where every call the
        model makes is judged.
        """
    def glob(self, pattern: str) -> list[str]:
        """Search for files matching a glob pattern.

        Returns the non-empty lines of the glob tool's output; raises RuntimeError
        with the tool's message when the glob fails.

        A direct call is the host's own, and the host is trusted: it runs without the session's
        rules (the permissive setting, an agent type's permissions). A host that wants them to
        hold opens the session with the agent type whose rules should hold
        (Agent.session_for_agent) and asks for the work through `send`, where every call the
        model makes is judged.
        """
    def grep(self, pattern: str) -> str:
        """Search file contents with a regex pattern.

        Returns the grep tool's output text.

        A direct call is the host's own, and the host is trusted: it runs without the session's
        rules (the permissive setting, an agent type's permissions). A host that wants them to
        hold opens the session with the agent type whose rules should hold
        (Agent.session_for_agent) and asks for the work through `send`, where every call the
        model makes is judged.
        """
    def tool(self, name: str, args: dict[str, Any]) -> ToolResult:
        """Execute a tool by name, bypassing the LLM.

        Args:
            name: The tool's name, for example "read" or "bash".
            args: The tool's arguments as a dict.

        Returns:
            ToolResult; a tool that fails or is unknown gives exit_code 1.

        A direct call is the host's own, and the host is trusted: it runs without the session's
        rules (the permissive setting, an agent type's permissions). A host that wants them to
        hold opens the session with the agent type whose rules should hold
        (Agent.session_for_agent) and asks for the work through `send`, where every call the
        model makes is judged.
        """
    def run_team(
        self,
        goal: str,
        lead_agent: str = "general",
        worker_agent: str = "general",
        reviewer_agent: str = "general",
        max_steps: int | None = None,
    ) -> ToolResult:
        """Run a goal through the built-in `run_team` tool.

        A lead agent splits the goal into tasks, workers carry them out and a reviewer
        approves or rejects them. Returns the team's summary as a ToolResult.
        """
    def stream(self, prompt: str, history: list[dict[str, Any]] | None = None) -> EventStream:
        """Send a prompt and get a streaming iterator of events.

        Args:
            prompt: The prompt text.
            history: Optional conversation to run on instead of the session's own,
                in the format of `send`.

        Returns:
            EventStream, read with `for` or `async for`; it ends after the "end" or
            "error" event, or, when the run is cancelled, with neither, after a
            failed "tool_end" for each call it had started. The events that can
            arrive, and how they pair, are told by EventType. The run goes on when the
            stream is left unread; only `cancel` stops it.

        A streamed run does not write the session's history, so it does not save the
        session either (``auto_save`` saves after `send`), and it runs no scheduled
        prompt that has come due: those wait for the next `send`. A host that streams
        keeps the conversation itself and passes it as ``history``.
        """
    def send_with_attachments(
        self,
        prompt: str,
        attachments: Sequence[dict[str, Any]],
        history: list[dict[str, Any]] | None = None,
    ) -> AgentResult:
        """Send a prompt with image attachments and wait for the complete response.

        Args:
            prompt: The prompt text.
            attachments: Images, as a list of dicts {"data": bytes, "media_type": str}
                (for example "image/png"); each goes before the prompt's text.
            history: Optional conversation to run on instead of the session's own.

        Returns:
            AgentResult, as `send` returns it.
        """
    def stream_with_attachments(
        self,
        prompt: str,
        attachments: Sequence[dict[str, Any]],
        history: list[dict[str, Any]] | None = None,
    ) -> EventStream:
        """Stream a prompt with image attachments.

        Args:
            prompt: The prompt text.
            attachments: Images, as a list of dicts {"data": bytes, "media_type": str}
                (for example "image/png"); each goes before the prompt's text.
            history: Optional conversation to run on instead of the session's own.

        Returns:
            EventStream, as `stream` returns it.
        """
    def btw(self, question: str) -> BtwResult:
        """Ask an ephemeral side question without affecting conversation history.

        The model answers from the conversation so far, in one call without tools;
        neither the question nor the answer is added to the history.

        Returns:
            BtwResult with the question, the answer and the token usage.
        """
    def register_hook(
        self,
        hook_id: str,
        event_type: _HookEventName,
        matcher: dict[str, str] | None = None,
        config: dict[str, Any] | None = None,
        handler: Callable[[dict[str, Any]], dict[str, Any] | None] | None = None,
    ) -> None:
        """Register a hook for lifecycle event interception.

        Args:
            hook_id: Unique id; registering it again replaces the hook.
            event_type: One of pre_tool_use, post_tool_use, generate_start,
                generate_end, session_start, session_end, skill_load, skill_unload,
                pre_prompt, post_response, on_error.
            matcher: Optional dict with any of "tool", "path_pattern",
                "command_pattern", "session_id", "skill" (str values).
            config: Optional dict with "priority" (lower runs first, default 100),
                "timeout_ms" (default 30000), "async_execution" (default False),
                "max_retries" (default 0).
            handler: Optional callable taking the event dict {"event_type", "payload"}
                and returning None or {"action": "continue" | "block" | "skip" |
                "retry", "reason": str, "delay_ms": int}. A pre_tool_use
                handler that raises, does not answer within timeout_ms or returns
                anything else blocks the call. A pre_prompt handler cannot stop the
                prompt: a block (answered, or from a handler that fails) is logged as
                a warning and the turn goes on; for other events it goes on too.
                A cancel (Session.cancel, Ctrl-C) ends a run waiting for a handler at
                once; the handler is not interrupted and its late answer is dropped.
                Of a sub-agent's calls only pre_tool_use fires, with the session's id.
        """
    def unregister_hook(self, hook_id: str) -> bool:
        """Unregister a hook by ID.

        Returns True when a hook with that id was registered.
        """
    def hook_count(self) -> int:
        """Get the number of registered hooks."""
    def register_command(
        self, name: str, description: str, handler: Callable[[str, dict[str, Any]], str]
    ) -> None:
        """Register a custom slash command with a Python callback.

        Args:
            name: The command's name, without the leading "/"; a command of the
                same name (a built-in one too) is replaced.
            description: Shown by list_commands and /help.
            handler: Callable taking (args: str, context: dict) and returning the
                reply text. The context holds session_id, workspace, model,
                history_len, total_tokens, total_cost and tool_names.
        """
    def list_commands(self) -> list[dict[str, Any]]:
        """List all registered slash commands.

        Returns one dict {"name", "description", "usage"} per command, sorted by name.
        """
    def schedule_task(self, prompt: str, interval_secs: int) -> str:
        """Schedule a recurring prompt to fire at a given interval.

        A prompt that has come due runs, as a `send` of its own, right after the
        session's next `send` ends; a stream runs none, so while a host only
        streams, due prompts wait. Returns the task id.
        """
    def list_scheduled_tasks(self) -> list[dict[str, Any]]:
        """List all active scheduled tasks for this session.

        Returns one dict {"id", "prompt", "interval_secs", "recurring", "fire_count", "next_fire_in_secs"} per task, sorted by id.
        """
    def cancel_scheduled_task(self, task_id: str) -> bool:
        """Cancel a scheduled task by ID.

        Returns True when the task existed.
        """
    def register_agent_dir(self, path: str) -> int:
        """Dynamically register agents from a directory with the live session.

        Each agent definition file of the directory (not its subdirectories) is
        registered under its name, replacing an agent type of the same name; the
        task, parallel_task and run_team tools can run it at once. Files that do
        not read are skipped, and a directory that cannot be read gives 0.

        Returns the number of agent definitions registered.
        """
    def remember_success(self, task: str, tools: Sequence[str], result: str) -> None:
        """Remember a successful task execution.

        Stores a procedural memory tagged "success" and "pattern".
        """
    def remember_failure(self, task: str, error: str, tools: Sequence[str]) -> None:
        """Remember a failed task execution.

        Stores an episodic memory tagged "failure" and "avoid".
        """
    def recall_similar(self, query: str, limit: int = 5) -> list[dict[str, Any]]:
        """Recall memories similar to a query.

        Returns up to `limit` memory dicts whose content contains the query (case ignored), most relevant first.
        """
    def recall_by_tags(self, tags: Sequence[str], limit: int = 10) -> list[dict[str, Any]]:
        """Recall memories by tags.

        Returns up to `limit` memory dicts having at least one of the tags, most relevant first.
        """
    def memory_recent(self, limit: int = 10) -> list[dict[str, Any]]:
        """Get recent memory items.

        Returns up to `limit` memory dicts, newest first.
        """
    def memory_stats(self) -> dict[str, int]:
        """Get memory statistics.

        Returns {"long_term_count", "short_term_count", "working_count"}.
        """
    def get_working(self) -> list[dict[str, Any]]:
        """Get current working memory items."""
    def clear_working(self) -> None:
        """Clear working memory."""
    def get_short_term(self) -> list[dict[str, Any]]:
        """Get current short-term memory items.

        Returns the memory dicts remembered lately, oldest first.
        """
    def clear_short_term(self) -> None:
        """Clear short-term memory for this session."""
    def tool_names(self) -> list[str]:
        """Return the names of all tools currently available in this session.

        Tools added later (an MCP server's) are listed as soon as they are added.
        """
    def add_mcp_server(
        self,
        name: str,
        transport: str = "stdio",
        command: str | None = None,
        args: Sequence[str] | None = None,
        url: str | None = None,
        headers: dict[str, str] | None = None,
        env: dict[str, str] | None = None,
        timeout_ms: int | None = None,
    ) -> int:
        """Add an MCP server to this live session.

        Args:
            name: The server's name; its tools are named mcp__{name}__{tool}.
            transport: "stdio", "http" or "streamable-http".
            command, args: The child process of a stdio server.
            url, headers: The address of an http or streamable-http server.
            env: Environment variables of a stdio server's process.
            timeout_ms: The time limit of each tool call (whole seconds, at least
                one; 60 seconds when None).

        Returns the number of tools registered.
        """
    def remove_mcp_server(self, name: str) -> None:
        """Remove an MCP server from this session.

        Its tools leave the session and its connection is closed; the server stays
        listed by mcp_status as not connected.
        """
    def mcp_status(self) -> dict[str, dict[str, Any]]:
        """Return the connection status of all MCP servers for this session.

        Maps each server name to {"connected", "tool_count", "error",
        "state", "error_at", "reconnects"}: state is "connected",
        "reconnecting", "failed" or "disconnected"; error is the last error's
        text and error_at when it happened (seconds since the epoch, as time.time());
        reconnects counts the sessions or processes made anew after a loss.
        """
    def has_queue(self) -> bool:
        """Check if this session has a lane queue configured."""
    def set_lane_handler(
        self,
        lane: Literal["control", "query", "execute", "generate"],
        mode: Literal["internal", "external", "hybrid"] = "internal",
        timeout_ms: int = 60000,
    ) -> None:
        """Configure a lane's handler mode.

        Args:
            lane: "control", "query", "execute" or "generate".
            mode: "internal" (the queue runs the commands), "external" (the host
                receives them as external tasks) or "hybrid" (both).
            timeout_ms: How long an external task waits for the host.

        Applies to commands submitted afterwards; a session without a queue ignores it.
        """
    def queue_stats(self) -> dict[str, Any]:
        """Get queue statistics.

        Returns {"total_pending", "total_active", "external_pending", "lanes"};
        "lanes" maps each lane name to {"pending", "active", "max_concurrency",
        "handler_mode"}.
        """
    def queue_metrics(self) -> dict[str, Any] | None:
        """Get a detailed metrics snapshot from the queue.

        Returns {"counters", "gauges", "histograms"}, or None when the session has no
        queue or its metrics are off.
        """
    def dead_letters(self) -> list[dict[str, Any]]:
        """Get dead letters from the queue's DLQ.

        Returns one dict {"command_id", "command_type", "lane_id", "error",
        "attempts", "failed_at"} per command that failed for good.
        """
    def pending_external_tasks(self) -> list[dict[str, Any]]:
        """Get pending external tasks.

        Returns one dict {"task_id", "session_id", "lane", "command_type",
        "payload", "timeout_ms"} per task waiting for the host.
        """
    def complete_external_task(
        self,
        task_id: str,
        success: bool = True,
        result: dict[str, Any] | None = None,
        error: str | None = None,
    ) -> bool:
        """Complete an external task by ID.

        Args:
            task_id: The id from pending_external_tasks().
            success: Whether the task succeeded.
            result: The task's result as a dict (None gives {}).
            error: The failure text when success is False.

        Returns False when no task of that id waits.
        """
    def submit(
        self, lane: Literal["control", "query", "execute", "generate"], callable: Callable[[], Any]
    ) -> Any:
        """Args:
            lane: "control", "query", "execute" or "generate".
            callable: Called with no arguments on a thread of the runtime; its
                return value passes through json.dumps and json.loads.

        Returns:
            The callable's result, or what the host completed the external task
            with when the lane hands its commands out.
        """
    def submit_batch(
        self,
        lane: Literal["control", "query", "execute", "generate"],
        callables: Sequence[Callable[[], Any]],
    ) -> list[Any]:
        """Submit a batch of Python callables to the session's lane queue.

        Returns their results in input order; the first command that fails raises.
        """

@final
class AgentResult:
    """Result of a non-streaming agent execution."""

    @property
    def text(self) -> str: ...
    @property
    def tool_calls_count(self) -> int: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...

@final
class AgentEvent:
    """A single event from the agent's streaming output.

    Which fields each kind fills, and how tool and sub-agent
    events pair up, is told by EventType; the other fields are
    None.
    """

    @property
    def event_type(self) -> _EventName: ...
    @property
    def text(self) -> str | None: ...
    @property
    def tool_name(self) -> str | None: ...
    @property
    def tool_id(self) -> str | None: ...
    @property
    def tool_output(self) -> str | None: ...
    @property
    def exit_code(self) -> int | None: ...
    @property
    def turn(self) -> int | None: ...
    @property
    def prompt(self) -> str | None: ...
    @property
    def error(self) -> str | None: ...
    @property
    def total_tokens(self) -> int | None: ...
    @property
    def question(self) -> str | None:
        """For btw_answer event: the original question"""
    @property
    def answer(self) -> str | None:
        """For btw_answer event: the LLM's answer"""

@final
class ToolResult:
    """Result of a direct tool execution (no LLM)."""

    @property
    def name(self) -> str: ...
    @property
    def output(self) -> str: ...
    @property
    def exit_code(self) -> int: ...

@final
class BtwResult:
    """Result of a `/btw` ephemeral side question.

    The answer is never added to conversation history.
    """

    @property
    def question(self) -> str: ...
    @property
    def answer(self) -> str: ...
    @property
    def prompt_tokens(self) -> int: ...
    @property
    def completion_tokens(self) -> int: ...
    @property
    def total_tokens(self) -> int: ...

@final
class EventStream:
    """Iterator / async-iterator that yields AgentEvents from a streaming execution."""

    def __iter__(self) -> EventStream: ...
    def __next__(self) -> AgentEvent: ...
    def __aiter__(self) -> EventStream: ...
    def __anext__(self) -> Awaitable[AgentEvent]: ...

@final
class SkillInfo:
    """Metadata about a built-in skill."""

    @property
    def name(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def kind(self) -> str: ...

@final
class FileMemoryStore:
    """File-backed long-term memory store.

    Assign to SessionOptions.memory_store.
    """

    def __init__(self, dir: str) -> None: ...
    @property
    def dir(self) -> str: ...
    @dir.setter
    def dir(self, value: str) -> None: ...

@final
class FileSessionStore:
    """File-backed session store — persists sessions to disk for later resumption.

    Assign to SessionOptions.session_store.
    """

    def __init__(self, dir: str) -> None: ...
    @property
    def dir(self) -> str: ...
    @dir.setter
    def dir(self, value: str) -> None: ...

@final
class MemorySessionStore:
    """In-memory (non-persistent) session store.

    Assign to SessionOptions.session_store for runs where no disk state is needed.
    """

    def __init__(self) -> None: ...

@final
class DefaultSecurityProvider:
    """Default security provider: input taint tracking + output sanitisation.

    Assign to SessionOptions.security_provider.
    """

    def __init__(self) -> None: ...

@final
class DefaultParserOcrConfig:
    def __init__(self) -> None: ...
    @property
    def enabled(self) -> bool: ...
    @enabled.setter
    def enabled(self, value: bool) -> None: ...
    @property
    def model(self) -> str | None: ...
    @model.setter
    def model(self, value: str | None) -> None: ...
    @property
    def prompt(self) -> str | None: ...
    @prompt.setter
    def prompt(self, value: str | None) -> None: ...
    @property
    def max_images(self) -> int: ...
    @max_images.setter
    def max_images(self, value: int) -> None: ...
    @property
    def dpi(self) -> int: ...
    @dpi.setter
    def dpi(self, value: int) -> None: ...

@final
class DefaultParserConfig:
    def __init__(self) -> None: ...
    @property
    def enabled(self) -> bool: ...
    @enabled.setter
    def enabled(self, value: bool) -> None: ...
    @property
    def max_file_size_mb(self) -> int: ...
    @max_file_size_mb.setter
    def max_file_size_mb(self, value: int) -> None: ...
    @property
    def ocr(self) -> DefaultParserOcrConfig | None: ...
    @ocr.setter
    def ocr(self, value: DefaultParserOcrConfig | None) -> None: ...

@final
class DocumentParserRegistry:
    """Document parser registry for document-aware tools.

    Sessions already include a built-in default registry; use this class to override the
    built-in DefaultParser configuration.
    """
    def __init__(
        self, default_parser_config: DefaultParserConfig | None = None, empty: bool = False
    ) -> None: ...
    @staticmethod
    def empty() -> DocumentParserRegistry: ...

@final
class SkillPlugin:
    """Skill-only plugin — injects custom skills into the session's skill registry
    without registering any tools.

    Args:
        name: Unique plugin identifier (kebab-case).
        skills: Skill markdown texts, each with YAML front matter.
    """

    def __init__(self, name: str, skills: Sequence[str] | None = None) -> None: ...
    @property
    def name(self) -> str: ...
    @name.setter
    def name(self, value: str) -> None: ...
    @property
    def skills(self) -> list[str]: ...
    @skills.setter
    def skills(self, value: Sequence[str]) -> None: ...

@final
class StdioTransport:
    """Stdio transport for TOVRIN (Tovrin Protocol).

    Starts the program as a child process and speaks JSON-RPC 2.0
    over its standard input and output.
    """

    def __init__(self, program: str, args: Sequence[str]) -> None: ...
    @property
    def program(self) -> str: ...
    @program.setter
    def program(self, value: str) -> None: ...
    @property
    def args(self) -> list[str]: ...
    @args.setter
    def args(self, value: Sequence[str]) -> None: ...

@final
class HttpTransport:
    """HTTP transport for TOVRIN (Tovrin Protocol).

    Connects to a remote harness server over HTTP; a set auth_token
    is sent as a bearer token.
    """

    def __init__(self, url: str, auth_token: str | None = None) -> None: ...
    @property
    def url(self) -> str: ...
    @url.setter
    def url(self, value: str) -> None: ...
    @property
    def auth_token(self) -> str | None: ...
    @auth_token.setter
    def auth_token(self, value: str | None) -> None: ...

@final
class WebSocketTransport:
    """WebSocket transport for TOVRIN (Tovrin Protocol).

    Connects to a remote harness server over a WebSocket; a
    set auth_token is sent as a bearer token.
    """

    def __init__(self, url: str, auth_token: str | None = None) -> None: ...
    @property
    def url(self) -> str: ...
    @url.setter
    def url(self, value: str) -> None: ...
    @property
    def auth_token(self) -> str | None: ...
    @auth_token.setter
    def auth_token(self, value: str | None) -> None: ...

@final
class UnixSocketTransport:
    """Unix socket transport for TOVRIN (Tovrin Protocol).

    Names a local Unix domain socket.
    """

    def __init__(self, path: str) -> None: ...
    @property
    def path(self) -> str: ...
    @path.setter
    def path(self, value: str) -> None: ...

@final
class SessionOptions:
    """Per-session configuration options."""

    def __init__(self) -> None: ...
    @property
    def model(self) -> str | None:
        """Override the default model (format: "provider/model", e.g. "openai/gpt-4o").

        The format is checked when a session is opened with these options.
        """
    @model.setter
    def model(self, value: str | None) -> None: ...
    @property
    def builtin_skills(self) -> bool:
        """Enable built-in skills."""
    @builtin_skills.setter
    def builtin_skills(self, value: bool) -> None: ...
    @property
    def skill_dirs(self) -> list[str]:
        """Extra directories to scan for skill files."""
    @skill_dirs.setter
    def skill_dirs(self, value: Sequence[str]) -> None: ...
    @property
    def agent_dirs(self) -> list[str]:
        """Extra directories to scan for agent files."""
    @agent_dirs.setter
    def agent_dirs(self, value: Sequence[str]) -> None: ...
    @property
    def queue_config(self) -> SessionQueueConfig | None:
        """Optional queue configuration for lane-based tool execution."""
    @queue_config.setter
    def queue_config(self, value: SessionQueueConfig | None) -> None: ...
    @property
    def auto_compact(self) -> bool:
        """Enable auto-compaction when context window fills up."""
    @auto_compact.setter
    def auto_compact(self, value: bool) -> None: ...
    @property
    def auto_compact_threshold(self) -> float | None:
        """Context usage share (0.0-1.0) that triggers auto-compaction."""
    @auto_compact_threshold.setter
    def auto_compact_threshold(self, value: float | None) -> None: ...
    @property
    def memory_store(self) -> Any:
        """Long-term memory store (a FileMemoryStore)."""
    @memory_store.setter
    def memory_store(self, value: Any) -> None: ...
    @property
    def session_store(self) -> Any:
        """Session persistence store (a FileSessionStore or a MemorySessionStore)."""
    @session_store.setter
    def session_store(self, value: Any) -> None: ...
    @property
    def security_provider(self) -> Any:
        """Security provider; a DefaultSecurityProvider enables taint tracking
        and output sanitisation.
        """
    @security_provider.setter
    def security_provider(self, value: Any) -> None: ...
    @property
    def document_parser_registry(self) -> Any:
        """Document parser registry; a DocumentParserRegistry replaces the
        built-in parser registry of document-aware tools.
        """
    @document_parser_registry.setter
    def document_parser_registry(self, value: Any) -> None: ...
    @property
    def plugins(self) -> list[Any]:
        """Plugins to mount onto the session (for example SkillPlugin)."""
    @plugins.setter
    def plugins(self, value: Sequence[Any]) -> None: ...
    @property
    def role(self) -> str | None:
        """Custom role or identity, placed before the core system prompt."""
    @role.setter
    def role(self, value: str | None) -> None: ...
    @property
    def guidelines(self) -> str | None:
        """Coding guidelines appended after the core system prompt."""
    @guidelines.setter
    def guidelines(self, value: str | None) -> None: ...
    @property
    def response_style(self) -> str | None:
        """Replaces the default response-format section of the system prompt."""
    @response_style.setter
    def response_style(self, value: str | None) -> None: ...
    @property
    def extra(self) -> str | None:
        """Freeform extra instructions appended at the end."""
    @extra.setter
    def extra(self, value: str | None) -> None: ...
    @property
    def max_tool_rounds(self) -> int | None:
        """Maximum number of tool-call rounds for this session."""
    @max_tool_rounds.setter
    def max_tool_rounds(self, value: int | None) -> None: ...
    @property
    def planning(self) -> bool:
        """Enable planning mode (default: False)."""
    @planning.setter
    def planning(self, value: bool) -> None: ...
    @property
    def goal_tracking(self) -> bool:
        """Enable goal tracking (default: False)."""
    @goal_tracking.setter
    def goal_tracking(self, value: bool) -> None: ...
    @property
    def max_parse_retries(self) -> int | None:
        """Consecutive tool-argument parse errors before the run aborts (default: 2)."""
    @max_parse_retries.setter
    def max_parse_retries(self, value: int | None) -> None: ...
    @property
    def tool_timeout_ms(self) -> int | None:
        """Per-tool execution timeout in milliseconds."""
    @tool_timeout_ms.setter
    def tool_timeout_ms(self, value: int | None) -> None: ...
    @property
    def circuit_breaker_threshold(self) -> int | None:
        """Consecutive LLM API failures before the run aborts (default: 3)."""
    @circuit_breaker_threshold.setter
    def circuit_breaker_threshold(self, value: int | None) -> None: ...
    @property
    def max_background_processes(self) -> int | None:
        """Most live processes the session's commands may leave running in the background, all together (default: 256; 0: none). When they pass it, they are ended and the next bash result says why."""
    @max_background_processes.setter
    def max_background_processes(self, value: int | None) -> None: ...
    @property
    def temperature(self) -> float | None:
        """Sampling temperature. Only applied when ``model`` is also set."""
    @temperature.setter
    def temperature(self, value: float | None) -> None: ...
    @property
    def thinking_budget(self) -> int | None:
        """Extended-thinking token budget. Only applied when ``model`` is also set."""
    @thinking_budget.setter
    def thinking_budget(self, value: int | None) -> None: ...
    @property
    def continuation_enabled(self) -> bool | None:
        """Inject a continuation message when the model stops early (default: True)."""
    @continuation_enabled.setter
    def continuation_enabled(self, value: bool | None) -> None: ...
    @property
    def max_continuation_turns(self) -> int | None:
        """Maximum continuation injections per execution (default: 3)."""
    @max_continuation_turns.setter
    def max_continuation_turns(self, value: int | None) -> None: ...
    @property
    def session_id(self) -> str | None:
        """Session ID (auto-generated if not set). Set to save and resume sessions by name."""
    @session_id.setter
    def session_id(self, value: str | None) -> None: ...
    @property
    def auto_save(self) -> bool:
        """Save the session to its store after each `send` (default: False).

        Without it a session is saved only by `Session.save`. A streamed run saves
        nothing: it does not write the session's history.
        """
    @auto_save.setter
    def auto_save(self, value: bool) -> None: ...
    @property
    def tovrin_transport(self) -> Any:
        """TOVRIN transport configuration for external agent supervision."""
    @tovrin_transport.setter
    def tovrin_transport(self, value: Any) -> None: ...
    def add_instruction(self, name: str, content: str) -> None:
        """Register an instruction skill programmatically.

        Args:
            name: The skill's name.
            content: The skill's instructions (markdown).
        """
    def add_persona(self, name: str, content: str) -> None:
        """Register a persona skill programmatically.

        A persona replaces the default role section of the system prompt; when
        several are registered, the last one wins.

        Args:
            name: The persona's name.
            content: The persona text (markdown).
        """

@final
class SessionQueueConfig:
    """Configuration for the session lane queue.

    Enables priority-based tool scheduling with parallel execution of read-only
    (Query-lane) tools, a dead letter queue, metrics collection and external task handling.
    """

    def __init__(self) -> None: ...
    @property
    def query_max_concurrency(self) -> int:
        """Set max concurrency for Query lane (default: 4)."""
    @query_max_concurrency.setter
    def query_max_concurrency(self, value: int) -> None: ...
    def with_lane_features(self) -> None:
        """Enable all lane features (DLQ, metrics, alerts) with sensible defaults."""
    def set_query_concurrency(self, n: int) -> None:
        """Set max concurrency for Query lane (default: 4)."""
    def set_execute_concurrency(self, n: int) -> None:
        """Set max concurrency for Execute lane (default: 2)."""
    def set_generate_concurrency(self, n: int) -> None:
        """Set max concurrency for Generate lane (default: 1)."""
    def enable_dlq(self, max_size: int | None = None) -> None:
        """Enable dead letter queue with optional max size."""
    def enable_metrics(self) -> None:
        """Enable metrics collection."""
    def enable_alerts(self) -> None:
        """Enable queue alerts."""
    def set_timeout(self, timeout_ms: int) -> None:
        """Set default timeout for commands (ms)."""
    def set_lane_handler(
        self,
        lane: Literal["control", "query", "execute", "generate"],
        mode: Literal["internal", "external", "hybrid"],
        timeout_ms: int = 60000,
    ) -> None:
        """Configure how a specific lane handles tasks.

        Args:
            lane: Literal["control", "query", "execute", "generate"]
            mode: Literal["internal", "external", "hybrid"]
            timeout_ms: Timeout for external tasks in milliseconds (default: 60000)
        """

@final
class SearchConfig:
    """Search engine configuration (kelvra-search integration)."""

    def __init__(self, timeout: int = 10, health: SearchHealthConfig | None = None) -> None: ...
    @property
    def timeout(self) -> int: ...
    @timeout.setter
    def timeout(self, value: int) -> None: ...
    @property
    def health(self) -> SearchHealthConfig | None: ...
    @health.setter
    def health(self, value: SearchHealthConfig | None) -> None: ...
    def set_engine(self, name: str, config: SearchEngineConfig) -> None:
        """Set engine configuration."""
    def get_engine(self, name: str) -> SearchEngineConfig | None:
        """Get engine configuration."""
    def engine_names(self) -> list[str]:
        """Get all engine names."""

@final
class SearchEngineConfig:
    """Configuration for a search engine."""

    def __init__(
        self, enabled: bool = True, weight: float = 1.0, timeout: int | None = None
    ) -> None: ...
    @property
    def enabled(self) -> bool: ...
    @enabled.setter
    def enabled(self, value: bool) -> None: ...
    @property
    def weight(self) -> float: ...
    @weight.setter
    def weight(self, value: float) -> None: ...
    @property
    def timeout(self) -> int | None: ...
    @timeout.setter
    def timeout(self, value: int | None) -> None: ...

@final
class SearchHealthConfig:
    """Health monitor configuration for search engines."""

    def __init__(self, max_failures: int = 3, suspend_seconds: int = 60) -> None: ...
    @property
    def max_failures(self) -> int: ...
    @max_failures.setter
    def max_failures(self, value: int) -> None: ...
    @property
    def suspend_seconds(self) -> int: ...
    @suspend_seconds.setter
    def suspend_seconds(self, value: int) -> None: ...

@final
class EventType:
    """Event type constants: the possible values of `AgentEvent.event_type`.

    A stream delivers start, turn_start, text_delta, tool_start, tool_input_delta
    (pieces of a tool call's arguments as the model writes them), tool_output_delta,
    tool_end, turn_end, subagent_start, subagent_progress, subagent_end, btw_answer, and
    last end or error; any other kind of engine event (confirmations, external tasks,
    permission denials, a plan's steps among them) arrives as unknown, with no fields.
    One start opens the stream and one end or error closes it, also when the session
    plans (its plan's steps run in between), and every turn_start has its turn_end.

    Every tool_start (tool_id, tool_name) is followed by exactly one tool_end with the
    same tool_id (tool_output, exit_code): also a call that a hook blocks or a rule
    denies ends, failed (exit_code 1), with its refusal as tool_output, and a call that a
    cancel or a failure cut short ends with its reason. A run that is cancelled ends its
    stream after those ends, with neither end nor error.

    A call of task (but one with background: true), parallel_task or run_team reports
    each sub-agent it runs between its tool_start and tool_end: subagent_start (tool_id: the task's id, text: its session
    id, tool_name: the agent type, prompt: the task's description), subagent_progress for
    each step of the sub-agent (tool_id; text: "<session id>: <status>", the status one
    of agent_start, turn_start, "tool_start: <tool>", "tool_end: <tool>" ("tool_end:
    <tool> (refused)" for a call the sub-agent's rules refused), turn_end, agent_end,
    error), then subagent_end (tool_id, text, tool_name, tool_output: the
    sub-agent's answer, exit_code: 0 when it succeeded, 1 when not). The sub-agents of
    parallel_task run at once: their events interleave, told apart by tool_id.

    A background task (task with background: true) shows only its call's tool_start and
    tool_end (tool_output: the task id): no sub-agent event, and no event when it ends.
    Of the hooks, only pre_tool_use fires for the calls of sub-agents (foreground and
    background), with the session's own session_id.

    Example:
        for event in session.stream("What is this project?"):
            if event.event_type == EventType.TEXT_DELTA:
                print(event.text, end="")
            elif event.event_type == EventType.END:
                print(f"\\nTokens: {event.total_tokens}")
    """

    START: ClassVar[Literal["start"]]
    TURN_START: ClassVar[Literal["turn_start"]]
    TEXT_DELTA: ClassVar[Literal["text_delta"]]
    TOOL_START: ClassVar[Literal["tool_start"]]
    TOOL_END: ClassVar[Literal["tool_end"]]
    TOOL_OUTPUT_DELTA: ClassVar[Literal["tool_output_delta"]]
    TURN_END: ClassVar[Literal["turn_end"]]
    END: ClassVar[Literal["end"]]
    ERROR: ClassVar[Literal["error"]]
    CONFIRMATION_REQUIRED: ClassVar[Literal["confirmation_required"]]
    CONFIRMATION_RECEIVED: ClassVar[Literal["confirmation_received"]]
    CONFIRMATION_TIMEOUT: ClassVar[Literal["confirmation_timeout"]]
    EXTERNAL_TASK_PENDING: ClassVar[Literal["external_task_pending"]]
    EXTERNAL_TASK_COMPLETED: ClassVar[Literal["external_task_completed"]]
    PERMISSION_DENIED: ClassVar[Literal["permission_denied"]]
    TOOL_INPUT_DELTA: ClassVar[Literal["tool_input_delta"]]
    SUBAGENT_START: ClassVar[Literal["subagent_start"]]
    SUBAGENT_PROGRESS: ClassVar[Literal["subagent_progress"]]
    SUBAGENT_END: ClassVar[Literal["subagent_end"]]
    BTW_ANSWER: ClassVar[Literal["btw_answer"]]
    UNKNOWN: ClassVar[Literal["unknown"]]

# -- Agent teams ----------------------------------------------------------------------------------

@final
class TeamConfig:
    """Team configuration.

    Args:
        max_tasks: Maximum number of tasks on the board.
        channel_buffer: Slots of each member's message channel.
        max_rounds: Most rounds of a team run.
        poll_interval_ms: Interval at which waiting workers and the reviewer poll the board.
    """

    def __init__(
        self,
        max_tasks: int = 50,
        channel_buffer: int = 128,
        max_rounds: int = 10,
        poll_interval_ms: int = 200,
    ) -> None: ...
    @property
    def max_tasks(self) -> int: ...
    @max_tasks.setter
    def max_tasks(self, value: int) -> None: ...
    @property
    def channel_buffer(self) -> int: ...
    @channel_buffer.setter
    def channel_buffer(self, value: int) -> None: ...
    @property
    def max_rounds(self) -> int: ...
    @max_rounds.setter
    def max_rounds(self, value: int) -> None: ...
    @property
    def poll_interval_ms(self) -> int: ...
    @poll_interval_ms.setter
    def poll_interval_ms(self, value: int) -> None: ...

@final
class TeamTask:
    """A task on the team board (read-only snapshot)."""

    @property
    def id(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def posted_by(self) -> str: ...
    @property
    def assigned_to(self) -> str | None: ...
    @property
    def status(self) -> str:
        """Task status: "open", "in_progress", "in_review", "done" or "rejected"."""
    @property
    def result(self) -> str | None: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...

@final
class TeamRunResult:
    """Result returned by `TeamRunner.run_until_done()`."""

    @property
    def done_tasks(self) -> list[TeamTask]: ...
    @property
    def rejected_tasks(self) -> list[TeamTask]: ...
    @property
    def rounds(self) -> int: ...

@final
class TeamTaskBoard:
    """Shared task board for team coordination."""

    def post(self, description: str, posted_by: str, assign_to: str | None = None) -> str | None:
        """Post a new task. Returns the task ID, or None if the board is full."""
    def claim(self, member_id: str) -> TeamTask | None:
        """Claim the next open or rejected task for a member."""
    def complete(self, task_id: str, result: str) -> bool:
        """Mark a task as complete with a result. Returns True if found."""
    def approve(self, task_id: str) -> bool:
        """Approve a task (reviewer action). Returns True if found in InReview state."""
    def reject(self, task_id: str) -> bool:
        """Reject a task back to the workers (reviewer action). Returns True if found in
        InReview state; the task loses its assignee and can be claimed again.
        """
    def get(self, task_id: str) -> TeamTask | None:
        """Get a task by ID."""
    def by_status(
        self, status: Literal["open", "in_progress", "in_review", "done", "rejected"]
    ) -> list[TeamTask]:
        """Get all tasks with a given status string."""
    def by_assignee(self, member_id: str) -> list[TeamTask]:
        """Get all tasks assigned to a member."""
    def stats(self) -> tuple[int, int, int, int, int]:
        """Summary stats as (open, in_progress, in_review, done, rejected)."""
    def __len__(self) -> int: ...

@final
class Team:
    """Multi-agent team coordinator."""

    def __init__(self, name: str, config: TeamConfig | None = None) -> None: ...
    def add_member(self, member_id: str, role: Literal["lead", "worker", "reviewer"]) -> None:
        """Add a member to the team.

        Args:
            member_id: The member's id.
            role: "lead", "worker" or "reviewer".
        """
    def remove_member(self, member_id: str) -> bool:
        """Remove a member from the team. Returns True if the member was found."""
    def member_count(self) -> int:
        """Number of registered members."""
    def task_board(self) -> TeamTaskBoard:
        """Get the shared task board (can be used to inspect tasks after creation)."""

@final
class TeamRunner:
    """Binds an agent team to real `Session` executors and runs the workflow.

    Build it from a Team and bind each member with bind_session or bind_agent, or
    create it with a default agent context and add members with add_lead, add_worker
    and add_reviewer; then call run_until_done.
    """

    def __init__(self, team: Team) -> None: ...
    @staticmethod
    def create(agent: Agent, workspace: str, agent_dirs: Sequence[str] | None = None) -> TeamRunner:
        """Create a runner with a default agent context.

        Args:
            agent: The Agent whose sessions the members run.
            workspace: The workspace shared by all members.
            agent_dirs: Directories to scan for agent definition files.
        """
    def add_lead(
        self,
        agent_name: str,
        *,
        workspace: str | None = None,
        model: str | None = None,
        role: str | None = None,
        guidelines: str | None = None,
        response_style: str | None = None,
        extra: str | None = None,
        max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Lead member bound to the named agent definition.

        The member id is "lead".

        Args:
            agent_name: The agent definition's name.
            workspace: The member's workspace (default: the runner's).
            model: Model override "provider/model" (default: the definition's, then the
                agent's).
            role: Custom role or identity prompt slot.
            guidelines: Custom coding guidelines prompt slot.
            response_style: Custom response style prompt slot.
            extra: Extra instructions prompt slot (default: the definition's prompt).
            max_tool_rounds: Tool-round limit (default: the definition's step limit, then the
                agent's configuration).
        """
    def add_worker(
        self,
        agent_name: str,
        *,
        workspace: str | None = None,
        model: str | None = None,
        role: str | None = None,
        guidelines: str | None = None,
        response_style: str | None = None,
        extra: str | None = None,
        max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Worker member bound to the named agent definition.

        Members are named "worker-1", "worker-2", ...

        Args:
            agent_name: The agent definition's name.
            workspace: The member's workspace (default: the runner's).
            model: Model override "provider/model" (default: the definition's, then the
                agent's).
            role: Custom role or identity prompt slot.
            guidelines: Custom coding guidelines prompt slot.
            response_style: Custom response style prompt slot.
            extra: Extra instructions prompt slot (default: the definition's prompt).
            max_tool_rounds: Tool-round limit (default: the definition's step limit, then the
                agent's configuration).
        """
    def add_reviewer(
        self,
        agent_name: str,
        *,
        workspace: str | None = None,
        model: str | None = None,
        role: str | None = None,
        guidelines: str | None = None,
        response_style: str | None = None,
        extra: str | None = None,
        max_tool_rounds: int | None = None,
    ) -> None:
        """Add a Reviewer member bound to the named agent definition.

        The member id is "reviewer".

        Args:
            agent_name: The agent definition's name.
            workspace: The member's workspace (default: the runner's).
            model: Model override "provider/model" (default: the definition's, then the
                agent's).
            role: Custom role or identity prompt slot.
            guidelines: Custom coding guidelines prompt slot.
            response_style: Custom response style prompt slot.
            extra: Extra instructions prompt slot (default: the definition's prompt).
            max_tool_rounds: Tool-round limit (default: the definition's step limit, then the
                agent's configuration).
        """
    def bind_session(self, member_id: str, session: Session) -> None:
        """Bind a `Session` to a team member.

        The member's prompts run as sends of that session.
        """
    def bind_agent(
        self,
        member_id: str,
        agent: Agent,
        workspace: str,
        agent_name: str,
        agent_dirs: Sequence[str] | None = None,
    ) -> None:
        """Bind a team member to a named agent definition.

        A session of that definition is created on the workspace and bound to the
        member.
        """
    def task_board(self) -> TeamTaskBoard:
        """Get the shared task board for inspection."""
    def run_until_done(self, goal: str) -> TeamRunResult:
        """Run the Lead → Worker → Reviewer workflow until all tasks are done.

        The lead breaks the goal into tasks, workers claim and carry them out, and the
        reviewer approves or rejects each result; rejected tasks go round again up to
        the team's round limit.
        """

# -- Orchestration and sub-agents -----------------------------------------------------------------

@final
class Orchestrator:
    """Agent Orchestrator for main-sub agent coordination."""

    @staticmethod
    def create(agent: Agent | None = None) -> Orchestrator:
        """Create a new orchestrator.

        Without an agent the orchestrator runs in placeholder mode: sub-agents make
        no model calls and complete with a placeholder output. With an Agent each
        sub-agent runs a real session created from it.
        """
    def spawn_subagent(self, config: SubAgentConfig) -> SubAgentHandle:
        """Spawn a new SubAgent."""
    def spawn(self, slot: AgentSlot) -> SubAgentHandle:
        """Spawn a subagent from a unified `AgentSlot` declaration.

        The slot's role is not used: a slot spawns the same sub-agent with or
        without one.
        """
    def run_team(self, goal: str, workspace: str, slots: Sequence[AgentSlot]) -> TeamRunResult:
        """Run a goal through a Lead → Worker → Reviewer team built from AgentSlots.

        Each slot becomes one member, named by its role (worker when it has none) and
        its position: lead-0, worker-1, ... Every member works in ``workspace``.
        """
    def active_count(self) -> int:
        """Get active SubAgent count."""
    def list_subagents(self) -> list[SubAgentInfo]:
        """Get all SubAgent information list."""
    def get_subagent_info(self, id: str) -> SubAgentInfo | None:
        """Get specific SubAgent information."""
    def get_active_activities(self) -> list[tuple[str, SubAgentActivity]]:
        """Get all active SubAgent activities."""
    def get_all_states(self) -> list[tuple[str, str]]:
        """Get all SubAgent states.

        A list of (id, state) tuples, each state written as SubAgentHandle.state
        writes it.
        """
    def pause_subagent(self, id: str) -> None:
        """Pause a SubAgent."""
    def resume_subagent(self, id: str) -> None:
        """Resume a SubAgent."""
    def cancel_subagent(self, id: str) -> None:
        """Cancel a SubAgent."""
    def wait_all(self) -> None:
        """Wait for all SubAgents to complete.

        A paused sub-agent counts as active: the wait ends once it is resumed and
        finishes, or is cancelled. Ctrl-C ends the wait with KeyboardInterrupt and
        leaves the sub-agents running.
        """
    def pending_external_tasks_for(self, subagent_id: str) -> list[dict[str, str]]:
        """Return any external tasks currently waiting for the given SubAgent.

        Each task is a dict with "task_id", "command_type", "payload" (JSON text)
        and "lane".
        """
    def complete_external_task(
        self,
        subagent_id: str,
        task_id: str,
        success: bool,
        result: str | None = None,
        error: str | None = None,
    ) -> bool:
        """Complete an external task dispatched to a remote worker.

        ``result`` is JSON text (text that is not JSON counts as null). Returns
        True when a pending task with that id was completed.
        """

@final
class SubAgentConfig:
    """SubAgent configuration for orchestrator."""

    def __init__(
        self,
        agent_type: str,
        prompt: str,
        description: str | None = None,
        permissive: bool = False,
        permissive_deny: Sequence[str] | None = None,
        max_steps: int | None = None,
        timeout_ms: int | None = None,
        parent_id: str | None = None,
        workspace: str | None = None,
        agent_dirs: Sequence[str] | None = None,
        skill_dirs: Sequence[str] | None = None,
        lane_config: SessionQueueConfig | None = None,
    ) -> None: ...
    @property
    def agent_type(self) -> str: ...
    @agent_type.setter
    def agent_type(self, value: str) -> None: ...
    @property
    def description(self) -> str: ...
    @description.setter
    def description(self, value: str) -> None: ...
    @property
    def prompt(self) -> str: ...
    @prompt.setter
    def prompt(self, value: str) -> None: ...
    @property
    def permissive(self) -> bool: ...
    @permissive.setter
    def permissive(self, value: bool) -> None: ...
    @property
    def permissive_deny(self) -> list[str]: ...
    @permissive_deny.setter
    def permissive_deny(self, value: Sequence[str]) -> None: ...
    @property
    def max_steps(self) -> int | None: ...
    @max_steps.setter
    def max_steps(self, value: int | None) -> None: ...
    @property
    def timeout_ms(self) -> int | None: ...
    @timeout_ms.setter
    def timeout_ms(self, value: int | None) -> None: ...
    @property
    def parent_id(self) -> str | None: ...
    @parent_id.setter
    def parent_id(self, value: str | None) -> None: ...
    @property
    def workspace(self) -> str: ...
    @workspace.setter
    def workspace(self, value: str) -> None: ...
    @property
    def agent_dirs(self) -> list[str]: ...
    @agent_dirs.setter
    def agent_dirs(self, value: Sequence[str]) -> None: ...
    @property
    def skill_dirs(self) -> list[str]: ...
    @skill_dirs.setter
    def skill_dirs(self, value: Sequence[str]) -> None: ...
    @property
    def lane_config(self) -> SessionQueueConfig | None: ...
    @lane_config.setter
    def lane_config(self, value: SessionQueueConfig | None) -> None: ...

@final
class AgentSlot:
    """Unified agent slot — used for both standalone subagents and team members.

    When `role` is None the slot describes a standalone subagent.
    Valid role values: "lead", "worker", "reviewer".
    """

    def __init__(
        self,
        agent_type: str,
        prompt: str,
        role: Literal["lead", "worker", "reviewer"] | None = None,
        description: str | None = None,
        permissive: bool = False,
        permissive_deny: Sequence[str] | None = None,
        max_steps: int | None = None,
        timeout_ms: int | None = None,
        parent_id: str | None = None,
        workspace: str | None = None,
        agent_dirs: Sequence[str] | None = None,
        skill_dirs: Sequence[str] | None = None,
        lane_config: SessionQueueConfig | None = None,
    ) -> None: ...

@final
class SubAgentHandle:
    """SubAgent handle for control and monitoring."""

    @property
    def id(self) -> str: ...
    def state(self) -> str:
        """Get current state (non-blocking).

        One of "Initializing", "Running", "Paused", "Cancelled",
        'Completed { success: true, output: "..." }' (success false for a run that
        failed) and 'Error { message: "..." }', the texts quoted with escapes.
        """
    def pause(self) -> None:
        """Pause execution."""
    def resume(self) -> None:
        """Resume execution."""
    def cancel(self) -> None:
        """Cancel execution."""
    def wait(self) -> str:
        """Wait for completion and get result."""
    def events(self) -> SubAgentEventStream:
        """Subscribe to sub-agent events.

        The stream replays the sub-agent's recent events first, then follows it.
        """

@final
class SubAgentEventStream:
    """SubAgent event stream for monitoring sub-agent events."""

    def recv(self, timeout_ms: int | None = None) -> dict[str, Any] | None:
        """Receive next event (blocking with timeout).

        Returns the event as a dict, or None when none comes within ``timeout_ms``
        milliseconds (default 1000). Every dict has "event_type" and "id" (the
        sub-agent's), then the keys of its kind:

            sub_agent_started: agent_type, description, config, parent_id (when set)
            sub_agent_state_changed: old_state, new_state
            sub_agent_progress: step, total_steps, message
            sub_agent_internal_event: type and the fields of the sub-agent's own event
            planning_started: goal
            planning_completed: plan
            tool_execution_started: tool_id, tool_name, args
            tool_execution_completed: tool_id, tool_name, result, exit_code, duration_ms
            control_signal_received: signal
            control_signal_applied: signal, success, error (when it failed)
            external_task_pending: task_id, lane, command_type, payload, timeout_ms
            external_task_completed: task_id, success
            sub_agent_completed: success, output, duration_ms, token_usage (when known)

        sub_agent_completed is a sub-agent's last event. A state in
        sub_agent_state_changed is "Initializing", "Running", "Paused" or
        "Cancelled", or {"Completed": {"output": str, "success": bool}} or
        {"Error": {"message": str}}; a signal is {"type": "pause"} (or
        "resume", "cancel", ...).
        """

@final
class SubAgentInfo:
    """SubAgent information with metadata and current activity."""

    @property
    def id(self) -> str: ...
    @property
    def agent_type(self) -> str: ...
    @property
    def description(self) -> str: ...
    @property
    def state(self) -> str: ...
    @property
    def parent_id(self) -> str | None: ...
    @property
    def created_at(self) -> int: ...
    @property
    def updated_at(self) -> int: ...
    @property
    def current_activity(self) -> SubAgentActivity | None: ...

@final
class SubAgentActivity:
    """SubAgent activity type."""

    @property
    def activity_type(self) -> str:
        """Get activity type (idle, calling_tool, requesting_llm, waiting_for_control)."""
    @property
    def data(self) -> str | None:
        """Get activity data (JSON string for tool args, etc.)."""

def builtin_skills() -> list[SkillInfo]:
    """Return a list of built-in skills compiled into the library.

    Each entry is a SkillInfo with the skill's name, description and kind.
    """
