// Runs multi-step asynchronous operations one after another. Each task starts once every earlier
// task has settled; its caller gets the task's own result or error, and a failure never blocks the
// tasks behind it.
export class SerialQueue {
  private tail: Promise<unknown> = Promise.resolve();

  run<T>(task: () => Promise<T> | T): Promise<T> {
    const result = this.tail.then(() => task());
    this.tail = result.then(
      () => undefined,
      () => undefined,
    );
    return result;
  }
}
