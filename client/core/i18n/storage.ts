// The language choice must never break start-up: localStorage can be missing (privacy modes,
// sandboxed frames), throw on access, or refuse writes when full. Any failure switches this
// module to an in-memory map for the rest of the page's life.

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
}

export function memoryStore(): KeyValueStore {
  const values = new Map<string, string>();
  return {
    get: (key) => values.get(key) ?? null,
    set: (key, value) => {
      values.set(key, value);
    },
  };
}

export function browserStore(getStorage: () => Storage | undefined = defaultStorage): KeyValueStore {
  const memory = memoryStore();
  let usable = true;
  return {
    get(key) {
      if (usable) {
        try {
          const storage = getStorage();
          if (storage) return storage.getItem(key);
        } catch {
          // fall through to memory
        }
        usable = false;
      }
      return memory.get(key);
    },
    set(key, value) {
      memory.set(key, value);
      if (!usable) return;
      try {
        const storage = getStorage();
        if (storage) {
          storage.setItem(key, value);
          return;
        }
      } catch {
        // fall through
      }
      usable = false;
    },
  };
}

function defaultStorage(): Storage | undefined {
  return typeof localStorage === 'undefined' ? undefined : localStorage;
}
