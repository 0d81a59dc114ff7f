using System;
using System.Collections.Generic;
using System.Runtime.InteropServices;

public static class QorvexSystemTimes
{
    [StructLayout(LayoutKind.Sequential)]
    public struct MemoryStatus
    {
        public uint Length;
        public uint MemoryLoad;
        public ulong TotalPhys;
        public ulong AvailPhys;
        public ulong TotalPageFile;
        public ulong AvailPageFile;
        public ulong TotalVirtual;
        public ulong AvailVirtual;
        public ulong AvailExtendedVirtual;
    }

    // PDH_RAW_COUNTER
    [StructLayout(LayoutKind.Sequential)]
    public struct RawCounter
    {
        public uint CStatus;
        public uint TimeStampLow;
        public uint TimeStampHigh;
        public long FirstValue;
        public long SecondValue;
        public uint MultiCount;
    }

    // PDH_RAW_COUNTER_ITEM_W
    [StructLayout(LayoutKind.Sequential)]
    public struct RawItem
    {
        public IntPtr Name;
        public RawCounter RawValue;
    }

    public sealed class CpuCounter
    {
        public string name;
        public ulong busy;
        public ulong total;
    }

    public sealed class Partitions
    {
        public string kind = "hyper_v";
        public CpuCounter[] physical;
        public CpuCounter[] root;
        public CpuCounter[] guest;
    }

    [DllImport("kernel32.dll", SetLastError = true)]
    [return: MarshalAs(UnmanagedType.Bool)]
    public static extern bool GlobalMemoryStatusEx(ref MemoryStatus buffer);

    [DllImport("kernel32.dll")]
    public static extern ushort GetActiveProcessorGroupCount();

    [DllImport("kernel32.dll", SetLastError = true)]
    [return: MarshalAs(UnmanagedType.Bool)]
    public static extern bool GetSystemTimes(out ulong idle, out ulong kernel, out ulong user);

    [DllImport("pdh.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
    public static extern uint PdhOpenQueryW(string dataSource, IntPtr userData, out IntPtr query);

    [DllImport("pdh.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
    public static extern uint PdhAddEnglishCounterW(IntPtr query, string path, IntPtr userData, out IntPtr counter);

    [DllImport("pdh.dll", ExactSpelling = true)]
    public static extern uint PdhCollectQueryData(IntPtr query);

    [DllImport("pdh.dll", CharSet = CharSet.Unicode, ExactSpelling = true)]
    public static extern uint PdhGetRawCounterArrayW(IntPtr counter, ref uint bufferSize, out uint itemCount, IntPtr items);

    [DllImport("pdh.dll", ExactSpelling = true)]
    public static extern uint PdhCloseQuery(IntPtr query);

    public static void Check(uint status)
    {
        if (status != 0)
        {
            throw new InvalidOperationException("PDH status " + status.ToString("X8"));
        }
    }

    public static CpuCounter[] ReadArray(IntPtr counter)
    {
        uint size = 0;
        uint count = 0;
        uint status = PdhGetRawCounterArrayW(counter, ref size, out count, IntPtr.Zero);
        if (status == 0x800007D1)
        {
            return new CpuCounter[0];
        }
        if (status != 0x800007D2)
        {
            Check(status);
        }
        if (size == 0 || size > 16777216)
        {
            throw new InvalidOperationException("invalid PDH array size");
        }
        uint allocated = size;
        IntPtr buffer = Marshal.AllocHGlobal((int)allocated);
        try
        {
            Check(PdhGetRawCounterArrayW(counter, ref size, out count, buffer));
            int itemSize = Marshal.SizeOf(typeof(RawItem));
            if ((ulong)count * (ulong)itemSize > (ulong)allocated)
            {
                throw new InvalidOperationException("invalid PDH array count");
            }
            List<CpuCounter> counters = new List<CpuCounter>();
            for (int i = 0; i < (int)count; i++)
            {
                RawItem item = (RawItem)Marshal.PtrToStructure(IntPtr.Add(buffer, i * itemSize), typeof(RawItem));
                string name = item.Name == IntPtr.Zero ? null : Marshal.PtrToStringUni(item.Name);
                if (name == "_Total")
                {
                    continue;
                }
                if (name == null || item.RawValue.CStatus > 1 || item.RawValue.FirstValue < 0 || item.RawValue.SecondValue <= 0)
                {
                    throw new InvalidOperationException("invalid PDH CPU value");
                }
                CpuCounter entry = new CpuCounter();
                entry.name = name;
                entry.busy = (ulong)item.RawValue.FirstValue;
                entry.total = (ulong)item.RawValue.SecondValue;
                counters.Add(entry);
            }
            return counters.ToArray();
        }
        finally
        {
            Marshal.FreeHGlobal(buffer);
        }
    }

    public static Partitions ReadPartitions()
    {
        IntPtr query;
        Check(PdhOpenQueryW(null, IntPtr.Zero, out query));
        try
        {
            IntPtr physical;
            IntPtr root;
            IntPtr guest;
            Check(PdhAddEnglishCounterW(query, @"\Hyper-V Hypervisor Logical Processor(*)\% Total Run Time", IntPtr.Zero, out physical));
            Check(PdhAddEnglishCounterW(query, @"\Hyper-V Hypervisor Root Virtual Processor(*)\% Total Run Time", IntPtr.Zero, out root));
            Check(PdhAddEnglishCounterW(query, @"\Hyper-V Hypervisor Virtual Processor(*)\% Total Run Time", IntPtr.Zero, out guest));
            Check(PdhCollectQueryData(query));
            Partitions partitions = new Partitions();
            partitions.physical = ReadArray(physical);
            partitions.root = ReadArray(root);
            partitions.guest = ReadArray(guest);
            return partitions;
        }
        finally
        {
            PdhCloseQuery(query);
        }
    }
}
